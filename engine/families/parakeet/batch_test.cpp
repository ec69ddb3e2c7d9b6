#include "engine/families/parakeet/batch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/core/log_capture_for_tests.h"
#include "engine/families/parakeet/hello_world_model_testutil.h"
#include "engine/families/parakeet/loaded_model_testutil.h"
#include "engine/families/parakeet/run.h"
#include "engine/families/parakeet/tiny_model_for_tests.h"

namespace transcribe::parakeet {
namespace {

using namespace transcribe::parakeet_test;
using namespace transcribe::parakeet_test::hello;

std::vector<float> tone(size_t n, float step) {
  std::vector<float> pcm(n);
  for (size_t i = 0; i < n; ++i) {
    pcm[i] = 0.3f * std::sin(step * static_cast<float>(i)) + 0.1f * std::sin(0.37f * static_cast<float>(i * i % 977));
  }
  return pcm;
}

TEST(ParakeetBatch, AnUnusableUtteranceSendsTheBatchThroughOneShotRuns) {
  LoadedModel lm(hello_world_model("tdt"));
  ASSERT_TRUE(lm.ok()) << lm.status();
  transcribe_session* s = lm.session();
  const std::vector<float> pcm = one_second_tone();
  const transcribe_run_params p = run_params();
  for (const int bad_length : {16000, 0}) {
    SCOPED_TRACE(bad_length);
    s->batch_results.clear();
    const float* samples[] = {pcm.data(), bad_length > 0 ? nullptr : pcm.data(), pcm.data()};
    const int lengths[] = {16000, bad_length, 16000};
    ASSERT_EQ(run_batch(s, samples, lengths, 3, &p), TRANSCRIBE_OK);
    ASSERT_EQ(s->batch_results.size(), 3u);
    const transcribe_status want[] = {TRANSCRIBE_OK, TRANSCRIBE_ERR_INVALID_ARGUMENT, TRANSCRIBE_OK};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(s->batch_results[i].status, want[i]) << i;
      EXPECT_EQ(s->batch_results[i].text, i == 1 ? "" : "Hello world") << i;
      EXPECT_EQ(s->batch_results[i].valid, i != 1) << i;
    }
  }
  const float* one[] = {pcm.data()};
  const int n_one[] = {16000};
  s->batch_results.clear();
  EXPECT_EQ(run_batch(nullptr, one, n_one, 1, &p), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(run_batch(s, one, n_one, 0, &p), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(run_batch(s, nullptr, n_one, 1, &p), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(run_batch(s, one, nullptr, 1, &p), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(s->batch_results.empty());
}

TEST(ParakeetBatch, AShortUtterancePaddedIntoTheBatchEncodesAsItDoesAlone) {
  // 17 mel frames padded to 40: 9, 5 and 3 valid frames after the three halvings.
  EXPECT_EQ(valid_frames_after_stages(17, 1, 20), 9);
  EXPECT_EQ(valid_frames_after_stages(17, 2, 10), 5);
  EXPECT_EQ(valid_frames_after_stages(17, 3, 5), 3);
  EXPECT_EQ(valid_frames_after_stages(40, 3, 5), 5);

  TinyOptions o;
  o.head = "rnnt";
  o.use_bias = true;
  LoadedModel lm{TinyModel(o)};
  ASSERT_TRUE(lm.ok()) << lm.status();
  ParakeetSession& s = lm.pk_session();
  const std::vector<float> a = tone(16 * 160, 0.05f), b = tone(39 * 160, 0.11f);  // 17 and 40 mel frames
  const float* samples[] = {a.data(), b.data()};
  const int lengths[] = {static_cast<int>(a.size()), static_cast<int>(b.size())};
  const transcribe_run_params p = run_params();
  ASSERT_EQ(run_batch(&s, samples, lengths, 2, &p), TRANSCRIBE_OK);
  ASSERT_EQ(s.batch_results.size(), 2u);
  const std::vector<float> batched = s.enc_host;
  const size_t d = static_cast<size_t>(lm.model().hparams.enc_d_model), t_enc = 5;
  ASSERT_EQ(batched.size(), 2 * t_enc * d);

  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto entry = s.batch_results[i];
    s.clear_result();
    ASSERT_EQ(run_one_shot_inner(s, lm.model(), samples[i], lengths[i], p), TRANSCRIBE_OK);
    const size_t valid = i == 0 ? 3 : 5;
    ASSERT_EQ(s.enc_host.size(), valid * d);
    for (size_t k = 0; k < valid * d; ++k) ASSERT_NEAR(batched[i * t_enc * d + k], s.enc_host[k], 1e-4f) << k;
    ASSERT_EQ(entry.tokens.size(), s.tokens.size());
    for (size_t k = 0; k < s.tokens.size(); ++k) EXPECT_EQ(entry.tokens[k].id, s.tokens[k].id);
    EXPECT_EQ(entry.text, s.text);
  }
}

TEST(ParakeetBatch, ALanguageOutsideThePromptDictionaryFailsBeforeEncoding) {
  TinyModel tiny = hello_world_model("tdt");
  add_en_de_prompt(tiny);
  LoadedModel lm(tiny);
  ASSERT_TRUE(lm.ok()) << lm.status();
  const std::vector<float> pcm = one_second_tone();
  const float* samples[] = {pcm.data(), pcm.data()};
  const int lengths[] = {16000, 12000};
  transcribe_run_params p = run_params();
  p.language = "xx";
  testing::LogCapture log;
  EXPECT_EQ(run_batch(lm.session(), samples, lengths, 2, &p), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "parakeet run_batch: language \"xx\" not in prompt dictionary"))
      << log.all();
  EXPECT_TRUE(lm.session()->batch_results.empty());
  EXPECT_EQ(lm.pk_session().encode_us, 0) << "nothing was encoded";

  p.language = "de";
  ASSERT_EQ(run_batch(lm.session(), samples, lengths, 2, &p), TRANSCRIBE_OK);
  ASSERT_EQ(lm.session()->batch_results.size(), 2u);
  EXPECT_EQ(lm.session()->batch_results[1].text, "Hello world");
}

}  // namespace
}  // namespace transcribe::parakeet
