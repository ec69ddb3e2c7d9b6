// The tiny model of tools/reference/funasr_nano_reference.py, computed independently in
// torch from the same weights: seeded LFR features through the encoder and adaptor, and
// a second of silence through the whole run (F32 cache, no flash attention in the
// decoder), compared within 1e-4 along with the greedy answer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/core/audio_lm_reference_testutil.h"
#include "engine/families/funasr_nano/funasr_nano_testutil.h"
#include "engine/families/funasr_nano/run.h"
#include "tests/testkit/testkit.h"

namespace transcribe::funasr_nano {
namespace {

using funasr_nano_test::Loaded;
using funasr_nano_test::TinyModel;
using testutil::expect_near_all;
using testutil::read_f32;

class FunAsrNanoReference : public testutil::AudioLmReferenceTest {
 protected:
  void SetUp() override {
    TinyModel m;
    write_reference_model("funasr_nano", m);
  }

  // One second of silence with an F32 cache and plain attention in the decoder.
  transcribe_status run_silence(Loaded& l) {
    l.s().dec_flash = false;
    return l.run(std::vector<float>(params()["silence_samples"].get<size_t>(), 0.0f));
  }
};

TEST_F(FunAsrNanoReference, EncoderAndAdaptorMatchOnSeededFeatures) {
  Loaded l(path_, 0, 1);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  FunAsrNanoSession& s = l.s();
  s.features = values("seeded.features");
  int64_t encode_us = 0;
  ASSERT_EQ(encode_utterance(s, l.m(), params()["t_seeded"].get<int32_t>(), false, encode_us), TRANSCRIBE_OK);
  expect_near_all(s.enc_out, values("seeded.enc.tp_norm.out"), 1e-4f, "enc.tp_norm.out");
  expect_near_all(s.adaptor_out, values("seeded.adaptor.out"), 1e-4f, "adaptor.out");
}

TEST_F(FunAsrNanoReference, PromptAndGreedyAnswerMatch) {
  Loaded l(path_, 0, 1);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const auto want_prompt = params()["prompt"].get<std::vector<int32_t>>();
  std::vector<int32_t> prompt;
  int32_t prefix_len = 0;
  const int32_t n_audio = compute_fake_token_len(params()["t_lfr"].get<int32_t>(), true);
  ASSERT_EQ(build_funasr_nano_prompt(l.m().vocab, l.m().chat, nullptr, false, n_audio, prompt, prefix_len),
            TRANSCRIBE_OK);
  EXPECT_EQ(prompt, want_prompt);

  const bool ended = params()["ended_with_eos"].get<bool>();
  EXPECT_EQ(run_silence(l), ended ? TRANSCRIBE_OK : TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  std::vector<int32_t> tokens = params()["tokens"].get<std::vector<int32_t>>();
  if (ended) tokens.pop_back();
  EXPECT_EQ(l.text(), l.m().vocab.decode(tokens.data(), static_cast<int32_t>(tokens.size())));
}

// Dumps are switched on once per process, so a child process of this test program runs
// the silence with them on (the prefill then keeps every row) and the test reads them.
TEST_F(FunAsrNanoReference, DumpsOfARunMatchTheReference) {
  const auto dumps =
      testutil::dumps_of_child_run<Loaded>("FUNASR_NANO_DUMP_CHILD", path_, [&](Loaded& l) { run_silence(l); });
  if (dumps == nullptr) return;
  const std::vector<float> features = read_f32(*dumps / "frontend.fbank.lfr.cmvn.out.f32");
  ASSERT_EQ(features.size(), params()["t_lfr"].get<size_t>() * 56u);
  for (float v : features) ASSERT_NEAR(v, params()["feature_floor"].get<float>(), 1e-5f);
  for (const char* name : {"enc.tp_norm.out", "adaptor.out", "dec.logits_raw.prefill"}) {
    expect_near_all(read_f32(*dumps / (std::string(name) + ".f32")), values(name), 1e-4f, name);
  }
}

}  // namespace
}  // namespace transcribe::funasr_nano
