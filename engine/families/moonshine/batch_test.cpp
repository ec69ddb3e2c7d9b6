#include "engine/families/moonshine/batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "engine/core/abort_testutil.h"
#include "engine/core/log_capture_for_tests.h"
#include "engine/families/moonshine/moonshine_testutil.h"

namespace {

using namespace transcribe::moonshine_test;
using transcribe::testing::LogCapture;
namespace ms = transcribe::moonshine;

transcribe_status run_batch(Loaded& m, const std::vector<std::vector<float>>& pcm, std::vector<int> skip = {}) {
  std::vector<const float*> ptrs;
  std::vector<int> lens;
  for (size_t i = 0; i < pcm.size(); ++i) {
    const bool null = std::find(skip.begin(), skip.end(), static_cast<int>(i)) != skip.end();
    ptrs.push_back(null ? nullptr : pcm[i].data());
    lens.push_back(static_cast<int>(pcm[i].size()));
  }
  m.s().batch_results.clear();
  return ms::arch.run_batch(m.session, ptrs.data(), lens.data(), static_cast<int>(pcm.size()), nullptr);
}

int open_frames(const std::vector<ggml_fp16_t>& mask, size_t row, size_t t_max) {
  int n = 0;
  for (size_t i = 0; i < t_max; ++i) n += ggml_fp16_to_fp32(mask[row * t_max + i]) == 0.0f ? 1 : 0;
  return n;
}

TEST(MoonshineBatch, CrossMaskOpensEachUtterancesFrames) {
  const auto mask = ms::cross_mask_rows({40, 25, 0}, {1, 1, 0}, 40);
  ASSERT_EQ(mask.size(), size_t{120});
  EXPECT_EQ(open_frames(mask, 0, 40), 40);
  EXPECT_EQ(open_frames(mask, 1, 40), 25);
  EXPECT_TRUE(std::isinf(ggml_fp16_to_fp32(mask[40 + 25])));
  EXPECT_EQ(open_frames(mask, 2, 40), 1);  // an inactive row still attends somewhere
}

// Lockstep decoding gives each utterance the text its own run gives.
TEST(MoonshineBatch, LockstepMatchesSingleRuns) {
  Tiny t;
  t.max_pos = 24;
  Loaded m(transcribe::moonshine_test::write_model(t));
  ASSERT_EQ(m.status, TRANSCRIBE_OK);
  const std::vector<std::vector<float>> pcm = {
      transcribe::moonshine_test::audio(transcribe::moonshine_test::samples_for_frames(40), 5),
      transcribe::moonshine_test::audio(transcribe::moonshine_test::samples_for_frames(25), 9),
      transcribe::moonshine_test::audio(100)};
  std::vector<std::string> texts;
  std::vector<transcribe_status> statuses;
  for (size_t i = 0; i < 2; ++i) {
    statuses.push_back(m.run(pcm[i]));
    texts.push_back(m.text());
  }
  m.s().gpu_paths = true;
  ASSERT_EQ(run_batch(m, pcm, {2}), TRANSCRIBE_OK);
  const auto& r = m.s().batch_results;
  ASSERT_EQ(r.size(), size_t{3});
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r[i].status, statuses[i]);
    EXPECT_EQ(r[i].text, texts[i]);
    EXPECT_TRUE(r[i].valid);
    ASSERT_EQ(r[i].segments.size(), size_t{1});
    EXPECT_EQ(r[i].segments[0].text, texts[i]);
  }
  EXPECT_EQ(r[2].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_FALSE(r[2].valid);
  // Frames 40 and 25 share a cross cache of 40; the second row opens 25 of them.
  EXPECT_EQ(m.s().cache.n_batch, 3);
  EXPECT_EQ(m.s().cache.n_cross, 40);
  EXPECT_EQ(m.s().cache.n_ctx, 64);
  EXPECT_EQ(open_frames(m.s().batch_cross_mask, 1, 40), 25);

  // A single run afterwards makes its own cache again.
  EXPECT_EQ(m.run(pcm[1]), statuses[1]);
  EXPECT_EQ(m.text(), texts[1]);
  EXPECT_EQ(m.s().cache.n_batch, 1);
}

TEST(MoonshineBatch, TruncationKeepsTextInLockstepButNotSerially) {
  Loaded m(transcribe::moonshine_test::write_steered(4, kCycle));
  ASSERT_EQ(m.status, TRANSCRIBE_OK);
  const std::vector<std::vector<float>> two = {transcribe::moonshine_test::audio(600),
                                               transcribe::moonshine_test::audio(700)};

  m.s().gpu_paths = true;
  LogCapture log;
  ASSERT_EQ(run_batch(m, two), TRANSCRIBE_OK);
  ASSERT_EQ(m.s().batch_results.size(), size_t{2});
  for (const auto& r : m.s().batch_results) {
    EXPECT_EQ(r.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(r.text, "Hello world Hello world");
  }
  EXPECT_TRUE(m.s().truncated);
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_WARN, "moonshine run_batch: 2 of 2 utterances truncated — decode reached "
                                                "the position cap (4) before end-of-stream"))
      << log.all();

  // One utterance always runs serially: a truncated one is recorded without its text.
  ASSERT_EQ(run_batch(m, {two[0]}), TRANSCRIBE_OK);
  ASSERT_EQ(m.s().batch_results.size(), size_t{1});
  EXPECT_EQ(m.s().batch_results[0].status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  EXPECT_EQ(m.s().batch_results[0].text, "");
  EXPECT_EQ(m.s().cache.n_batch, 1);
}

TEST(MoonshineBatch, BothPathsAndAllNullUtterances) {
  Loaded m(transcribe::moonshine_test::write_steered(16, {{kStart, kBang}, {kBang, kEos}}));
  ASSERT_EQ(m.status, TRANSCRIBE_OK);
  const std::vector<std::vector<float>> pcm = {transcribe::moonshine_test::audio(600),
                                               transcribe::moonshine_test::audio(900)};
  for (bool lockstep : {false, true}) {
    SCOPED_TRACE(lockstep ? "lockstep" : "serial");
    m.s().gpu_paths = lockstep;
    ASSERT_EQ(run_batch(m, pcm), TRANSCRIBE_OK);
    ASSERT_EQ(m.s().batch_results.size(), size_t{2});
    for (const auto& r : m.s().batch_results) {
      EXPECT_EQ(r.status, TRANSCRIBE_OK);
      EXPECT_EQ(r.text, "!");
    }
    ASSERT_EQ(run_batch(m, pcm, {0, 1}), TRANSCRIBE_OK);
    ASSERT_EQ(m.s().batch_results.size(), size_t{2});
    for (const auto& r : m.s().batch_results) EXPECT_EQ(r.status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  }
}

TEST(MoonshineBatch, AbortInTheEncoderPhaseAppendsNothing) {
  Loaded m(transcribe::moonshine_test::write_steered(16, {{kStart, kBang}, {kBang, kEos}}));
  ASSERT_EQ(m.status, TRANSCRIBE_OK);
  m.s().gpu_paths = true;
  transcribe::testutil::AbortAfter abort{.stop_at = 2};
  transcribe_set_abort_callback(m.session, &transcribe::testutil::AbortAfter::cb, &abort);
  EXPECT_EQ(run_batch(m, {transcribe::moonshine_test::audio(600), transcribe::moonshine_test::audio(600)}),
            TRANSCRIBE_ERR_ABORTED);
  EXPECT_EQ(abort.calls, 2);  // before the second utterance's encoder
  EXPECT_TRUE(m.s().aborted);
  EXPECT_TRUE(m.s().batch_results.empty());
}

TEST(MoonshineBatch, BadArguments) {
  Loaded m(transcribe::moonshine_test::write_steered(8, {{kStart, kEos}}));
  ASSERT_EQ(m.status, TRANSCRIBE_OK);
  const float x[4] = {};
  const float* ptrs[1] = {x};
  const int lens[1] = {4};
  EXPECT_EQ(ms::arch.run_batch(nullptr, ptrs, lens, 1, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(ms::arch.run_batch(m.session, nullptr, lens, 1, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(ms::arch.run_batch(m.session, ptrs, nullptr, 1, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(ms::arch.run_batch(m.session, ptrs, lens, 0, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

}  // namespace
