#include "engine/families/whisper/tokens.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "engine/families/whisper/run.h"
#include "engine/families/whisper/whisper_testutil.h"

namespace transcribe::whisper {
namespace {

using whisper_test::kB;
using whisper_test::kEot;
using whisper_test::kNoTimestamps;

constexpr int32_t V = 51865;
constexpr float kInf = std::numeric_limits<float>::infinity();

// The ids left open by the timestamp rules after `generated`, on a row whose text is
// likelier than all timestamps together.
std::vector<float> ruled(const std::vector<int32_t>& generated, int32_t max_initial = -1) {
  std::vector<float> row(V, 0.0f);
  std::fill(row.begin(), row.begin() + kB, 10.0f);
  apply_whisper_timestamp_rules(row, generated, true, kNoTimestamps, kB, V, kEot, max_initial);
  return row;
}

bool open(const std::vector<float>& row, int32_t id) { return std::isfinite(row[static_cast<size_t>(id)]); }

TEST(WhisperTimestampRules, KeepTimestampsPairedAndIncreasing) {
  const int32_t text = 1000;
  struct Case {
    const char* what;
    std::vector<int32_t> generated;
    std::vector<int32_t> open_ids, closed_ids;
  };
  const Case cases[] = {
      {"first token: only timestamps up to the initial limit", {}, {kB, kB + 50}, {text, kEot, kB + 51, V - 1}},
      {"one timestamp counts as a pair: no timestamp next", {kB + 10}, {text, kEot}, {kB, kB + 11, V - 1}},
      {"after text: later timestamps only", {kB + 10, text}, {text, kB + 11, kEot}, {kB + 10, kB}},
      {"an open pair closes at or after its start",
       {kB + 10, text, kB + 20},
       {kB + 20, kB + 21, kEot},
       {text, 0, kB + 19}},
      {"a closed pair: text or end", {kB + 10, text, kB + 20, kB + 20}, {text, kEot}, {kB + 20, kB + 21}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto row = ruled(c.generated, 50);
    EXPECT_FALSE(open(row, kNoTimestamps));
    for (int32_t id : c.open_ids) EXPECT_TRUE(open(row, id)) << id;
    for (int32_t id : c.closed_ids) EXPECT_FALSE(open(row, id)) << id;
  }
}

TEST(WhisperTimestampRules, LikelyTimestampsSuppressTextAndNoLimitOrNoTimestampsLeaveRowsAlone) {
  std::vector<float> row(V, -5.0f);
  row[1000] = 1.0f;
  row[kB + 3] = 4.0f;  // one timestamp above the best text token
  apply_whisper_timestamp_rules(row, std::vector<int32_t>{kB, 1000}, true, kNoTimestamps, kB, V, kEot, -1);
  EXPECT_FALSE(open(row, 1000));
  EXPECT_TRUE(open(row, kB + 3));

  const auto first = ruled({}, -1);
  EXPECT_TRUE(open(first, V - 1));  // no initial limit

  std::vector<float> untouched(V, 0.0f);
  apply_whisper_timestamp_rules(untouched, std::vector<int32_t>{}, false, kNoTimestamps, kB, V, kEot, 50);
  EXPECT_TRUE(std::all_of(untouched.begin(), untouched.end(), [](float x) { return x == 0.0f; }));
}

TEST(WhisperTokenChoice, ArgmaxSamplingAndLogProbabilities) {
  const std::vector<float> row{1.0f, 3.0f, 3.0f, -kInf, 0.5f};
  float lp = 0;
  EXPECT_EQ(sample_argmax_and_logprob(row, lp), 1);  // the first of equal maxima
  const double lse = 3.0 + std::log(std::exp(-2.0) + 1 + 1 + std::exp(-2.5));
  EXPECT_NEAR(lp, 3.0 - lse, 1e-6);
  EXPECT_EQ(sample_argmax_and_logprob(std::vector<float>{}, lp), 0);
  EXPECT_EQ(lp, -kInf);
  EXPECT_EQ(sample_argmax_and_logprob(std::vector<float>{-kInf, -kInf}, lp), 0);
  EXPECT_EQ(lp, -kInf);

  // At T = 0.5 the row is halved, not doubled.
  const std::vector<float> two{0.0f, 2.0f};
  EXPECT_NEAR(logprob_of_token_hf(two, 1, 0.5f), 1.0 - std::log(1 + std::exp(1.0)), 1e-6);
  EXPECT_NEAR(logprob_of_token_hf(two, 1, 0.0f), 2.0 - std::log(1 + std::exp(2.0)), 1e-6);
  EXPECT_EQ(logprob_of_token_hf(two, 2, 1.0f), -kInf);

  // Sampling follows the distribution and never picks a suppressed id.
  std::mt19937 rng(7);
  std::vector<double> scratch;
  const std::vector<float> skew{std::log(1.0f), std::log(3.0f), -kInf};
  int ones = 0;
  for (int i = 0; i < 4000; ++i) {
    const int32_t id = sample_from_logits(skew, 1.0f, rng, &scratch);
    ASSERT_LT(id, 2);
    ones += id == 1;
  }
  EXPECT_NEAR(ones / 4000.0, 0.75, 0.03);
  EXPECT_EQ(sample_from_logits(skew, 0.0f, rng, nullptr), 1);
  EXPECT_EQ(sample_from_logits(std::vector<float>{}, 1.0f, rng, nullptr), 0);
}

// The shift the softmax sums take: infinities and NaN never count, nor an entry the
// scale pushes past the float range.
TEST(WhisperTokenChoice, LargestFiniteEntry) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<float> row;
    float scale;
    std::optional<float> want;
  };
  const Case cases[] = {
      {"plain row", {-3.0f, 2.5f, 1.0f}, 1.0f, 2.5f},
      {"infinities and NaN skipped", {kInf, -1.0f, nan, -kInf, -2.0f}, 1.0f, -1.0f},
      {"nothing finite", {-kInf, nan, kInf}, 1.0f, std::nullopt},
      {"empty row", {}, 1.0f, std::nullopt},
      {"scaled", {1.0f, -4.0f}, -2.0f, 8.0f},
      {"scaled past the float range", {3e38f, 1.0f}, 10.0f, 10.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(largest_finite(c.row, c.scale), c.want);
  }
}

TEST(WhisperTokenChoice, CompressionRatio) {
  EXPECT_EQ(compute_compression_ratio_hf(std::vector<int32_t>{}, V), 0.0f);
  EXPECT_GT(compute_compression_ratio_hf(std::vector<int32_t>(100, 440), V), 2.4f);
  std::vector<int32_t> varied;
  for (int i = 0; i < 40; ++i) varied.push_back((i * 7919) % 50000);
  EXPECT_LT(compute_compression_ratio_hf(varied, V), 1.2f);
}

class WhisperSegmentsTest : public ::testing::Test {
 protected:
  WhisperSegmentResult cut(const std::vector<int32_t>& t, bool timestamps = true, int64_t offset = 0) {
    return whisper_retrieve_segment(t, vocab_, offset, 3000, timestamps, kB, V);
  }
  void SetUp() override {
    ASSERT_EQ(vocab_.load_decode_only_raw_bytes(whisper_test::vocab().raw, {-1, kEot, kEot, -1}), 0);
  }
  Tokenizer vocab_;
  const int32_t a = whisper_test::word_id(" hello"), b = whisper_test::word_id(" world"),
                c = whisper_test::word_id(" again");
};

TEST_F(WhisperSegmentsTest, SingleEndingKeepsEveryPairAndTheWholeWindow) {
  const auto r = cut({kB, a, b, kB + 50, kB + 50, c, kB + 80}, true, 30000);
  ASSERT_EQ(r.segments.size(), 2u);
  EXPECT_EQ(r.segments[0].text, "hello world");
  EXPECT_EQ(r.segments[0].t0_ms, 30000);
  EXPECT_EQ(r.segments[0].t1_ms, 31000);
  EXPECT_EQ(r.segments[1].text, "again");
  EXPECT_EQ(r.segments[1].t0_ms, 31000);
  EXPECT_EQ(r.segments[1].t1_ms, 31600);
  EXPECT_EQ(r.tokens.size(), 2u);
  EXPECT_EQ(r.step_frames, 3000);
}

TEST_F(WhisperSegmentsTest, UnclosedLastPieceIsDroppedAndTheNextWindowStartsAtItsTimestamp) {
  const auto r = cut({kB, a, kB + 50, kB + 50, c});
  ASSERT_EQ(r.segments.size(), 1u);
  EXPECT_EQ(r.segments[0].text, "hello");
  EXPECT_EQ(r.segments[0].t0_ms, 0);
  EXPECT_EQ(r.segments[0].t1_ms, 1000);
  EXPECT_EQ(r.step_frames, 100);
}

TEST_F(WhisperSegmentsTest, NoPairsTimestampOnlyPiecesAndNoTimestamps) {
  auto r = cut({a, b});
  ASSERT_EQ(r.segments.size(), 1u);
  EXPECT_EQ(r.segments[0].t1_ms, 30000);  // the whole window
  r = cut({kB, a, kB + 25});
  ASSERT_EQ(r.segments.size(), 1u);
  EXPECT_EQ(r.segments[0].t1_ms, 500);
  // A piece of timestamps only gives no segment but keeps its tokens.
  r = cut({kB + 10, kB + 10, a, kB + 20});
  EXPECT_EQ(r.segments.size(), 1u);
  EXPECT_EQ(r.tokens.size(), 2u);
  r = cut({a, b}, false);
  EXPECT_TRUE(r.segments.empty());
  EXPECT_EQ(r.tokens.size(), 1u);
}

TEST(WhisperLadder, TemperaturesAndStepCapacity) {
  EXPECT_EQ(temperature_ladder(0.0f, 0.2f).size(), 6u);
  EXPECT_NEAR(temperature_ladder(0.0f, 0.2f).back(), 1.0f, 1e-5);
  EXPECT_EQ(temperature_ladder(0.8f, 0.2f).size(), 2u);
  EXPECT_EQ(temperature_ladder(0.9f, 0.2f), std::vector<float>{0.9f});
  EXPECT_EQ(temperature_ladder(0.0f, 0.0f), std::vector<float>{0.0f});
  EXPECT_EQ(step_capacity(4, 448), 448);
  EXPECT_EQ(step_capacity(4, 4096), 512);
  EXPECT_EQ(step_capacity(300, 4096), 1024);
}

}  // namespace
}  // namespace transcribe::whisper
