// The tiny model of tools/reference/sensevoice_reference.py, computed independently in
// torch from the same weights and LFR features: the CTC log-probabilities of every row
// (prefix rows included) within 1e-4, alone and as both halves of an unpadded batch,
// and the greedy ids.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/core/ctc_testutil.h"
#include "engine/core/reference_testutil.h"
#include "engine/core/sanm.h"
#include "engine/families/sensevoice/graphs.h"
#include "engine/families/sensevoice/run.h"
#include "engine/families/sensevoice/sensevoice_testutil.h"

namespace {

using namespace transcribe::sensevoice_test;
namespace sv = transcribe::sensevoice;

const nlohmann::json& reference() { return transcribe::testutil::cached_reference("sensevoice"); }

std::vector<float> values(const std::string& name) { return reference()["tensors"][name]["data"]; }

// Every weight of the loaded tiny file replaced by the fixture's tensor of that name.
void take_reference_weights(const sv::SenseZuzezModel& m) {
  int n = 0;
  for (ggml_tensor* t = ggml_get_first_tensor(m.weights_ctx); t != nullptr; t = ggml_get_next_tensor(m.weights_ctx, t)) {
    const std::string name = ggml_get_name(t);
    if (name.starts_with("frontend.cmvn.")) continue;  // the features are given after normalisation
    ASSERT_TRUE(reference()["tensors"].contains(name)) << name;
    const std::vector<int64_t> ne = reference()["tensors"][name]["ne"];
    ASSERT_EQ(ne, std::vector<int64_t>(t->ne, t->ne + ne.size())) << name;
    ASSERT_EQ(ggml_nelements(t), static_cast<int64_t>(values(name).size())) << name;
    const std::vector<float> v = values(name);
    ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
    ++n;
  }
  ASSERT_GT(n, 0);
}

TEST(SenseZuzezReference, LogProbsAndGreedyIdsMatchTheTorchModel) {
  testkit::TempDir dir;
  const auto& par = reference()["params"];
  Tiny t;
  ASSERT_EQ(t.in(), par["d_input"].get<int>());
  ASSERT_EQ(t.d_model, par["d_model"].get<int>());
  ASSERT_EQ(t.n_blocks, par["n_blocks"].get<int>());
  ASSERT_EQ(t.tp_blocks, par["tp_blocks"].get<int>());
  Loaded l(write_gguf(t, dir / "m.gguf"));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const sv::SenseZuzezModel& m = l.m();
  sv::SenseZuzezSession& s = l.s();
  ASSERT_NO_FATAL_FAILURE(take_reference_weights(m));

  // The prefix rows the fixture used are the ones a run without parameters picks.
  const sv::PrefixRows rows = sv::prefix_rows(m.hp, nullptr);
  ASSERT_EQ(rows.lid, par["prefix"]["lid"].get<int32_t>());
  ASSERT_EQ(rows.textnorm, par["prefix"]["textnorm"].get<int32_t>());
  ASSERT_EQ(std::vector<int32_t>(rows.event_emo, rows.event_emo + 2), par["prefix"]["event_emo"].get<std::vector<int32_t>>());

  const int t_lfr = par["t_lfr"];
  const int p_len = t_lfr + sv::k_prefix_len;
  const std::vector<float> feats = values("frontend.fbank.lfr.cmvn.out");
  const std::vector<float> want = values("ctc.log_probs");
  ASSERT_EQ(want.size(), static_cast<size_t>(p_len) * static_cast<size_t>(m.hp.vocab_size));

  ASSERT_NO_FATAL_FAILURE(transcribe::testutil::start_reference_sched(s, m.plan.backends));
  for (int batch : {1, 2}) {
    SCOPED_TRACE(batch);
    const sv::EncoderGraph g =
        sv::build_encoder_graph(transcribe::testutil::fresh_compute_ctx(s), m.w, m.hp, t_lfr, batch, false);
    ASSERT_NE(g.graph, nullptr);
    ASSERT_NO_FATAL_FAILURE(transcribe::testutil::compute_graph(s.sched, g.graph, [&] {
      const std::vector<float> in = transcribe::testutil::repeated(feats, batch);
      ggml_backend_tensor_set(g.feats, in.data(), 0, ggml_nbytes(g.feats));
      EXPECT_EQ(sv::set_prefix_inputs(s, m, g, nullptr), TRANSCRIBE_OK);
    }));
    std::vector<float> got;
    ASSERT_NO_FATAL_FAILURE(transcribe::testutil::read_items_within(g.out, want, batch, 1e-4f, got));

    for (int b = 0; b < batch; ++b) {
      sv::decode_and_populate(s, m, nullptr, got.data() + static_cast<size_t>(b) * want.size(), p_len,
                              m.hp.vocab_size, nullptr, 16000);
      EXPECT_EQ(s.ids, par["ids"].get<std::vector<int32_t>>());
    }
  }
}

}  // namespace
