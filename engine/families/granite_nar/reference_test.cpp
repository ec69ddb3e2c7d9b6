// The tiny model of tools/reference/granite_nar_reference.py (both encoder layers
// captured), computed independently in torch and numpy from the same weights: seeded
// stacked mel rows through the encoder (character-CTC logits), the BPE hypothesis, the
// projector, and the unmasked language model over the audio rows and slotted text,
// compared within 1e-4 along with the final ids.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/core/log_capture_for_tests.h"
#include "engine/core/audio_lm_reference_testutil.h"
#include "engine/families/granite/encoder.h"
#include "engine/families/granite_nar/granite_nar_testutil.h"
#include "engine/families/granite_nar/graphs.h"
#include "engine/families/granite_nar/run.h"
#include "tests/testkit/testkit.h"

namespace transcribe::granite_nar {
namespace {

using granite_nar_test::Loaded;
using granite_nar_test::Tiny;
using granite_nar_test::TinyModel;

using testutil::expect_near_all;
using testutil::tensor_values;

class GraniteNarReference : public testutil::AudioLmReferenceTest {
 protected:
  void SetUp() override {
    Tiny t;
    t.layers = {1, -1};
    TinyModel m(t);
    write_blob_reference_model("granite_nar", m, granite_nar_test::vocab().pieces.size());
  }

  // Allocates, fills and computes a graph on the session's scheduler.
  static void compute(GraniteNarSession& s, ggml_cgraph* g, const std::function<void()>& fill) {
    ggml_backend_sched_t sched = ensure_sched(s);
    configure_sched_n_threads(sched, 2);
    testutil::compute_graph(sched, g, fill);
  }

  testing::LogCapture log_;
};

TEST_F(GraniteNarReference, EncoderHypothesisProjectorAndLanguageModelMatch) {
  Loaded l(path_);
  ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
  GraniteNarSession& s = l.s();
  const GraniteNarModel& m = l.m();
  const GraniteNarHParams& hp = m.hparams;
  const int32_t t = params()["t"].get<int32_t>();
  const std::vector<float> mel = values("mel_input");

  ASSERT_TRUE(renew_graph_ctx(s.compute_ctx, size_t{32} << 20));
  const EncoderGraph e = build_encoder_graph(s.compute_ctx, m.weights, hp, t, false);
  ASSERT_NE(e.graph, nullptr);
  compute(s, e.graph, [&] { granite::set_encoder_inputs(e, hp, mel.data()); });
  expect_near_all(tensor_values(e.ctc_logits), values("enc.ctc_logits"), 1e-4f, "enc.ctc_logits");
  std::vector<float> importance = tensor_values(e.blank_probs);
  for (float& v : importance) v = 1.0f - v;
  std::vector<int32_t> hypothesis;
  compute_bpe_ctc_initial_hypothesis(importance, tensor_values(e.bpe_logits), static_cast<int32_t>(e.bpe_logits->ne[0]),
                                     t, hp.enc_bpe_pool_window, hp.enc_bpe_blank_id, hypothesis);
  EXPECT_EQ(hypothesis, params()["hypothesis"].get<std::vector<int32_t>>());
  const std::vector<float> states = tensor_values(e.cat_out);

  ggml_context* pctx = ggml_init({size_t{16} << 20, nullptr, true});
  const ProjectorGraph pg = build_projector_graph(pctx, m.weights, hp, t);
  ASSERT_NE(pg.graph, nullptr);
  compute(s, pg.graph, [&] { granite::set_projector_inputs(pg, states.data()); });
  expect_near_all(tensor_values(pg.out), values("proj.out"), 1e-4f, "proj.out");
  ggml_free(pctx);

  // The reference's own rows and slots, so the language model is compared on its inputs.
  const int32_t n_audio = params()["n_audio"].get<int32_t>();
  std::vector<float> audio = values("proj.out");
  audio.resize(static_cast<size_t>(n_audio) * static_cast<size_t>(hp.lm.hidden));
  for (float& v : audio) v /= hp.dec_embedding_multiplier;
  const auto slotted = params()["slotted"].get<std::vector<int32_t>>();
  std::vector<int32_t> mine;
  add_insertion_slots(hypothesis, hp.dec_eos_id, mine);
  EXPECT_EQ(mine, slotted);
  ggml_context* dctx = ggml_init({size_t{128} << 20, nullptr, true});
  const ForwardGraph fg = build_forward_graph(dctx, m.weights, hp, n_audio, static_cast<int32_t>(slotted.size()));
  ASSERT_NE(fg.graph, nullptr);
  compute(s, fg.graph, [&] {
    ggml_backend_tensor_set(fg.audio_in, audio.data(), 0, ggml_nbytes(fg.audio_in));
    ggml_backend_tensor_set(fg.text_ids, slotted.data(), 0, slotted.size() * sizeof(int32_t));
    std::vector<int32_t> pos(static_cast<size_t>(fg.n_total));
    for (int32_t i = 0; i < fg.n_total; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(fg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
  });
  const std::vector<float> logits = tensor_values(fg.text_logits);
  expect_near_all(logits, values("dec.text_logits"), 1e-4f, "dec.text_logits");
  ggml_free(dctx);
  std::vector<int32_t> ids;
  argmax_collapse_drop_eos(logits, hp.lm.vocab, static_cast<int32_t>(slotted.size()), hp.dec_eos_id, ids);
  EXPECT_EQ(ids, params()["ids"].get<std::vector<int32_t>>());
}

}  // namespace
}  // namespace transcribe::granite_nar
