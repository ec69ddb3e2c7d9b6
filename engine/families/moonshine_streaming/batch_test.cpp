#include "engine/families/moonshine_streaming/batch.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/families/moonshine_streaming/moonshine_streaming_testutil.h"

namespace {

using namespace transcribe::msst_test;

TEST(MoonshineStreamingBatch, WindowStartsSmallAndDoubles) {
  EXPECT_EQ(mss::batch_cap(448), 448);
  EXPECT_EQ(mss::batch_cap(4096), 2048);
  EXPECT_EQ(mss::first_window(448), 64);
  EXPECT_EQ(mss::first_window(20), 16);
  std::vector<int32_t> widths{mss::first_window(448)};
  for (int32_t i = 1; i < 448; ++i) {
    const int32_t w = mss::grown_window(widths.back(), i, 448);
    if (w != widths.back()) widths.push_back(w);
  }
  EXPECT_EQ(widths, (std::vector<int32_t>{64, 128, 256, 448}));
  EXPECT_EQ(mss::grown_window(64, 63, 448), 64);
  EXPECT_EQ(mss::grown_window(64, 64, 448), 128);
}

// An empty clip goes in as a null pointer of length 0, which the batch refuses alone.
transcribe_status batch(Loaded& m, const std::vector<std::vector<float>>& clips) {
  return transcribe::testutil::run_arch_batch(*m.m().arch, m.session, clips);
}

// Clips of different lengths decode in lockstep to what each offline run decodes (an
// offline run stops at its budget; the lockstep decode goes on to the position cap, so
// the offline text is where it starts). A refused clip in the middle disturbs nothing.
TEST(MoonshineStreamingBatch, LockstepMatchesOfflineRunsAroundARefusedClip) {
  Tiny t;
  t.dec_layers = 2;
  t.max_pos = 40;
  Loaded m(transcribe::msst_test::write_model(t));
  ASSERT_EQ(m.status, TRANSCRIBE_OK);
  const auto a = transcribe::msst_test::audio(320, 4), c = transcribe::msst_test::audio(608, 5);
  std::vector<std::string> offline;
  for (const auto* clip : {&a, &c}) {
    const transcribe_status st = m.run(*clip);
    ASSERT_TRUE(st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    offline.push_back(m.text());
  }
  m.s().lockstep_batches = true;
  LogCapture log;
  ASSERT_EQ(batch(m, {a, {}, c}), TRANSCRIBE_OK);
  const auto& r = m.s().batch_results;
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_FALSE(r[1].valid);
  for (size_t i : {size_t{0}, size_t{2}}) {
    SCOPED_TRACE(i);
    const std::string& off = offline[i == 0 ? 0 : 1];
    EXPECT_TRUE(r[i].valid);
    EXPECT_EQ(r[i].text.substr(0, off.size()), off) << r[i].text;
    EXPECT_TRUE(r[i].status == TRANSCRIBE_OK || r[i].status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  }
  EXPECT_EQ(m.s().cache.n_batch, 3);
  // The next offline run makes its own single-sequence cache again.
  const transcribe_status st = m.run(a);
  EXPECT_TRUE(st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  EXPECT_EQ(m.s().cache.n_batch, 1);
  EXPECT_EQ(m.text(), offline[0]);
}

TEST(MoonshineStreamingBatch, SteeredTextsOnBothPaths) {
  Tiny t;
  Loaded m(transcribe::msst_test::write_steered(t, kSentence));
  ASSERT_EQ(m.status, TRANSCRIBE_OK);
  const auto a = transcribe::msst_test::audio(320), b = transcribe::msst_test::audio(96);
  for (bool lockstep : {false, true}) {
    SCOPED_TRACE(lockstep ? "lockstep" : "one at a time");
    m.s().lockstep_batches = lockstep;
    m.s().batch_results.clear();
    ASSERT_EQ(batch(m, {a, b}), TRANSCRIBE_OK);
    ASSERT_EQ(m.s().batch_results.size(), 2u);
    for (const auto& r : m.s().batch_results) {
      EXPECT_EQ(r.status, TRANSCRIBE_OK);
      EXPECT_EQ(r.text, "Hello world!");
      ASSERT_EQ(r.segments.size(), 1u);
    }
  }
}

// A clip cut off by its budget keeps its text on the one-at-a-time path too.
TEST(MoonshineStreamingBatch, TruncatedClipKeepsItsText) {
  Tiny t;
  Loaded m(transcribe::msst_test::write_steered(t, {{kStart, kBang}, {kBang, kBang}}));
  ASSERT_EQ(m.status, TRANSCRIBE_OK);
  const auto a = transcribe::msst_test::audio(96);
  LogCapture log;
  ASSERT_EQ(batch(m, {a, {}}), TRANSCRIBE_OK);
  const auto& r = m.s().batch_results;
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  EXPECT_EQ(r[0].text, std::string(24, '!'));
  EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(batch(m, {}), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

}  // namespace
