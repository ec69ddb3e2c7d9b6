#include "meetings/chunk_plan.h"

#include <gtest/gtest.h>

namespace meeting_asr {
namespace {

std::vector<double> cuts_of(const std::vector<ChunkWindow>& w) {
  std::vector<double> out;
  for (const auto& x : w) out.push_back(x.content_start);
  if (!w.empty()) out.push_back(w.back().content_end);
  return out;
}

TEST(ChunkConfigValidate, RefusesEachBadFieldWithItsMessage) {
  struct Case {
    ChunkConfig config;
    const char* error;  // nullptr: valid
  };
  const Case cases[] = {
      {ChunkConfig{}, nullptr},
      // Exactly 60 s of widest decode still fits.
      {ChunkConfig{30, 25, 58, 2, 0.2}, nullptr},
      {ChunkConfig{20, 25, 35, 2, 0.2}, "chunk target 20s is outside the search window [25s, 35s]"},
      {ChunkConfig{30, 25, 35, 0, 0.2},
       "overlap 0s must be positive and smaller than the shortest window (25s)"},
      {ChunkConfig{30, 25, 35, 25, 0.2},
       "overlap 25s must be positive and smaller than the shortest window (25s)"},
      {ChunkConfig{30, 25, 59, 2, 0.2},
       "widest decode 61s exceeds the 60s the 120s TRANZODEZO_TIMEOUT leaves at RTF 0.5"},
      // The target check comes first even when the overlap is also wrong.
      {ChunkConfig{36, 25, 35, 0, 0.2}, "chunk target 36s is outside the search window [25s, 35s]"},
      {ChunkConfig{30, 25, 35, 2.5, 0.2}, nullptr},
  };
  for (const auto& c : cases) {
    const auto r = c.config.validate();
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.error;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(PlanWindowsFixed, CutsOnTheClockAndEndsAtTheEdge) {
  struct Case {
    double total;
    std::vector<double> cuts;
  };
  const Case cases[] = {
      {35.0, {0, 35.0}},
      {35.1, {0, 30, 35.1}},
      {100.0, {0, 30, 60, 90, 100}},
      {0.5, {0, 0.5}},
  };
  for (const auto& c : cases) {
    const auto w = plan_windows_fixed(BoundaryKind::Edge, ChunkConfig{}, 0, c.total, 0);
    EXPECT_EQ(cuts_of(w), c.cuts) << c.total;
  }
}

TEST(PlanWindowsFixed, LongTakeWindowsCarryOverlapIndicesAndKinds) {
  const auto w = plan_windows_fixed(BoundaryKind::Edge, ChunkConfig{}, 0, 592.0, 0);
  ASSERT_EQ(w.size(), 20u);
  EXPECT_EQ(w.front(), (ChunkWindow{0, 0.0, 30.0, 0.0, 30.0, BoundaryKind::Edge,
                                    BoundaryKind::FixedClock}));
  EXPECT_EQ(w[1], (ChunkWindow{1, 28.0, 60.0, 30.0, 60.0, BoundaryKind::FixedClock,
                               BoundaryKind::FixedClock}));
  EXPECT_EQ(w.back(), (ChunkWindow{19, 568.0, 592.0, 570.0, 592.0, BoundaryKind::FixedClock,
                                   BoundaryKind::Edge}));
  EXPECT_DOUBLE_EQ(w.back().content_end - w.back().content_start, 22.0);
}

TEST(PlanWindowsFixed, ResumePointAndFirstIndex) {
  // Resuming at 1 s: the audio start is clamped at 0, never negative.
  auto w = plan_windows_fixed(BoundaryKind::Silence, ChunkConfig{}, 7, 40.0, 1.0);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].index, 7u);
  EXPECT_EQ(w[0].start_boundary, BoundaryKind::Silence);
  EXPECT_DOUBLE_EQ(w[0].audio_start, 0.0);
  EXPECT_DOUBLE_EQ(w[1].audio_start, 29.0);
  EXPECT_EQ(w[1].index, 8u);

  // A resume point at or past the end leaves nothing to plan.
  EXPECT_TRUE(plan_windows_fixed(BoundaryKind::Edge, ChunkConfig{}, 0, 40.0, 40.0).empty());
  EXPECT_TRUE(plan_windows_fixed(BoundaryKind::Edge, ChunkConfig{}, 0, 40.0, 50.0).empty());
}

TEST(PlanWindowsFixed, ANonAdvancingTargetDoesNotLoopForever) {
  ChunkConfig bad{0, 0, 10, 2, 0.2};
  const auto w = plan_windows_fixed(BoundaryKind::Edge, bad, 0, 100.0, 0);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_DOUBLE_EQ(w[0].content_end, 100.0);
}

TEST(WindowsFromBoundaries, SkipsNonIncreasingPairsAndDefaultsMissingKindsToEdge) {
  const auto w = windows_from_boundaries({0, 30, 30, 20, 50}, {BoundaryKind::Edge,
                                         BoundaryKind::Silence},
                                         ChunkConfig{}, 0);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].end_boundary, BoundaryKind::Silence);
  EXPECT_DOUBLE_EQ(w[1].content_start, 20.0);
  EXPECT_DOUBLE_EQ(w[1].content_end, 50.0);
  EXPECT_EQ(w[1].index, 1u);
  EXPECT_EQ(w[1].start_boundary, BoundaryKind::Edge);
}

}  // namespace
}  // namespace meeting_asr
