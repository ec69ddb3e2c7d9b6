// The tiny model of tools/reference/medasr_reference.py, computed independently in torch
// from the same weights (raw batch-norm statistics folded by the load) and mel features:
// the time-major CTC logits within 1e-4, alone (fused attention) and as both halves of a
// masked batch (explicit attention), and the greedy ids with their frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/core/ctc_testutil.h"
#include "engine/core/reference_testutil.h"
#include "engine/families/medasr/graphs.h"
#include "engine/families/medasr/medasr_testutil.h"
#include "engine/families/medasr/run.h"

namespace {

using namespace transcribe::medasr_test;
namespace ma = transcribe::medasr;

const nlohmann::json& reference() { return transcribe::testutil::cached_reference("medasr"); }

std::vector<float> values(const std::string& name) { return reference()["tensors"][name]["data"]; }

// The tiny file's keys and frontend tensors with every encoder and head tensor taken from
// the fixture, written as a new file.
void write_reference_model(const std::filesystem::path& base, const std::filesystem::path& out) {
  ggml_context* tensors = nullptr;
  gguf_context* g = gguf_init_from_file(base.c_str(), {false, &tensors});
  ASSERT_NE(g, nullptr);
  gguf_context* copy = gguf_init_empty();
  gguf_set_kv(copy, g);
  for (int64_t i = 0; i < gguf_get_n_tensors(g); ++i) {
    const std::string name = gguf_get_tensor_name(g, i);
    ggml_tensor* t = ggml_get_tensor(tensors, name.c_str());
    // The frontend tensors stay as they are: the features are given as mel frames.
    if (!name.starts_with("frontend.")) {
      EXPECT_TRUE(reference()["tensors"].contains(name)) << name;
      if (reference()["tensors"].contains(name)) {
        const std::vector<int64_t> ne = reference()["tensors"][name]["ne"];
        const std::vector<float> v = values(name);
        EXPECT_EQ(ne, std::vector<int64_t>(t->ne, t->ne + ne.size())) << name;
        EXPECT_EQ(static_cast<int64_t>(v.size()), ggml_nelements(t)) << name;
        if (static_cast<int64_t>(v.size()) == ggml_nelements(t)) std::copy(v.begin(), v.end(), static_cast<float*>(t->data));
      }
    }
    gguf_add_tensor(copy, t);
  }
  const bool written = gguf_write_to_file(copy, out.c_str(), false);
  gguf_free(copy);
  gguf_free(g);
  ggml_free(tensors);
  ASSERT_TRUE(written);
}

TEST(MedAsrReference, CtcLogitsAndGreedyIdsMatchTheTorchModel) {
  testkit::TempDir dir;
  const auto& par = reference()["params"];
  Tiny t;
  ASSERT_EQ(t.mels, par["mels"].get<int>());
  ASSERT_EQ(t.hidden, par["hidden"].get<int>());
  ASSERT_EQ(t.layers, par["layers"].get<int>());
  ASSERT_EQ(t.kernel, par["kernel"].get<int>());
  ASSERT_EQ(t.sub_kernel, par["sub_kernel"].get<int>());
  ASSERT_NO_FATAL_FAILURE(write_reference_model(write_gguf(t, dir / "base.gguf"), dir / "m.gguf"));
  if (HasFailure()) return;
  Loaded l(dir / "m.gguf");
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const ma::MedAsrModel& m = l.m();
  ma::MedAsrSession& s = l.s();

  const int frames = par["frames"];
  const int t_enc = par["t_enc"];
  const int vocab = m.hp.ctc_vocab_size;
  const std::vector<float> mel = values("mel.in");
  const std::vector<float> want = values("enc.ctc_logits");
  ASSERT_EQ(want.size(), static_cast<size_t>(t_enc) * static_cast<size_t>(vocab));

  ASSERT_NO_FATAL_FAILURE(transcribe::testutil::start_reference_sched(s, m.plan.backends));
  for (int batch : {1, 2}) {
    SCOPED_TRACE(batch);
    const bool masks = batch > 1;
    const ma::EncoderBuild e = ma::build_encoder_graph(transcribe::testutil::fresh_compute_ctx(s), m.w, m.hp, frames,
                                                       m.backend_name.c_str(), batch, masks);
    ASSERT_NE(e.graph, nullptr);
    ASSERT_EQ(e.logits_tm->ne[0], t_enc);
    ASSERT_EQ(masks, e.attn_mask != nullptr);
    ASSERT_NO_FATAL_FAILURE(transcribe::testutil::compute_graph(s.sched, e.graph, [&] {
      ma::set_inputs(m, e, transcribe::testutil::repeated(mel, batch));
      if (masks) {  // every frame valid: the explicit path must agree with the fused one
        const std::vector<float> zeros(static_cast<size_t>(t_enc * batch), 0.0f), ones(zeros.size(), 1.0f);
        ggml_backend_tensor_set(e.attn_mask, zeros.data(), 0, ggml_nbytes(e.attn_mask));
        ggml_backend_tensor_set(e.conv_mask, ones.data(), 0, ggml_nbytes(e.conv_mask));
      }
    }));
    std::vector<float> got;
    ASSERT_NO_FATAL_FAILURE(transcribe::testutil::read_items_within(e.logits_tm, want, batch, 1e-4f, got));

    const std::vector<float> raw = transcribe::testutil::tensor_values(e.logits_raw);
    for (int b = 0; b < batch; ++b) {
      std::vector<int32_t> ids, at;
      ma::decode_ctc_greedy(raw.data() + static_cast<size_t>(b) * want.size(), vocab, t_enc, m.hp.ctc_blank_id, ids,
                            at);
      EXPECT_EQ(ids, par["ids"].get<std::vector<int32_t>>());
      EXPECT_EQ(at, par["id_frames"].get<std::vector<int32_t>>());
    }
  }
}

}  // namespace
