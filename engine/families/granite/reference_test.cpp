// The tiny model of tools/reference/granite_reference.py (one encoder layer's output
// concatenated in front of the final one), computed independently in torch from the
// same weights: seeded stacked mel rows through the encoder and projector, and a prompt
// around the audio tokens through the language model (F32 cache, plain attention),
// compared within 1e-4 along with the greedy answer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/core/log_capture_for_tests.h"
#include "engine/core/audio_lm_reference_testutil.h"
#include "engine/families/granite/encoder.h"
#include "engine/families/granite/granite_testutil.h"
#include "engine/families/granite/run.h"
#include "tests/testkit/testkit.h"

namespace transcribe::granite {
namespace {

using granite_test::Loaded;
using granite_test::Tiny;
using granite_test::TinyModel;

using testutil::expect_near_all;

class GraniteReference : public testutil::AudioLmReferenceTest {
 protected:
  void SetUp() override {
    Tiny t;
    t.cat_layers = {1};
    TinyModel m(t);
    write_blob_reference_model("granite", m, granite_test::vocab().pieces.size());
  }

  testing::LogCapture log_;
};

TEST_F(GraniteReference, EncoderAndProjectorMatch) {
  Loaded l(path_, 0, 1);
  ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
  GraniteSession& s = l.s();
  const GraniteModel& m = l.m();
  const int32_t t = params()["t"].get<int32_t>();
  s.mel_input = values("mel_input");

  ASSERT_EQ(reset_ctx(s, 32), TRANSCRIBE_OK);
  const EncoderGraph e = build_encoder_graph(s.compute_ctx, m.weights, m.hparams, t, false);
  ASSERT_NE(e.graph, nullptr);
  ggml_backend_sched_t sched = ensure_sched(s);
  configure_sched_n_threads(sched, 2);
  ASSERT_NO_FATAL_FAILURE(
      testutil::compute_graph(sched, e.graph, [&] { set_encoder_inputs(e, m.hparams, s.mel_input.data()); }));
  expect_near_all(testutil::tensor_values(e.out), values("enc.out"), 1e-4f, "enc.out");

  int64_t encode_us = 0;
  ASSERT_EQ(encode_utterance(s, m, t, false, "granite run", encode_us), TRANSCRIBE_OK);
  EXPECT_EQ(s.n_audio, params()["n_audio"].get<int32_t>());
  expect_near_all(s.audio_embeds, values("proj.out"), 1e-4f, "proj.out");
}

TEST_F(GraniteReference, PrefillLogitsAndGreedyAnswerMatch) {
  for (bool flash : {false, true}) {
    Loaded l(path_, 0, 1);
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    GraniteSession& s = l.s();
    s.dec_flash = flash;
    s.audio_embeds = values("proj.out");
    s.n_audio = params()["n_audio"].get<int32_t>();
    const auto prefix = params()["prefix"].get<std::vector<int32_t>>();
    const auto suffix = params()["suffix"].get<std::vector<int32_t>>();
    std::vector<int32_t> ids = prefix;
    ids.resize(ids.size() + static_cast<size_t>(s.n_audio), 0);
    ids.insert(ids.end(), suffix.begin(), suffix.end());
    std::vector<int32_t> generated;
    std::vector<float> logits;
    ASSERT_EQ(decode_prompt(s, l.m(), ids, static_cast<int32_t>(prefix.size()), static_cast<int32_t>(suffix.size()),
                            4096, params()["steps"].get<int32_t>(), generated, &logits),
              TRANSCRIBE_OK);
    if (!flash) expect_near_all(logits, values("dec.logits_raw"), 1e-4f, "dec.logits_raw");
    EXPECT_EQ(generated, params()["tokens"].get<std::vector<int32_t>>()) << "flash " << flash;
    EXPECT_EQ(s.truncated, !params()["ended"].get<bool>());
  }
}

}  // namespace
}  // namespace transcribe::granite
