#include "transcription/take_windows.h"

#include <gtest/gtest.h>

#include <cmath>

namespace transcription {
namespace {

using long_audio::BoundaryKind;

// The rule every caller cuts by: a model's stated limit bounds one pass, a model that
// states none keeps the caller's own bound.
TEST(TakeWindows, APassIsAShareOfTheModelsLimitOrTheCallersBound) {
  struct Case {
    std::optional<double> limit;
    double no_limit, pass;
  };
  const Case cases[] = {
      {std::nullopt, 180.0, 180.0},  // no known limit: the single-pass rule alone
      {0.0, 180.0, 180.0},           // a limit of nothing is no limit
      {48.5, 180.0, 48.5 * kLimitShare},
      {400.0, 180.0, 180.0},  // the caller's bound when it is the smaller
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(longest_pass_seconds({c.limit}, c.no_limit), c.pass);
}

TEST(TakeWindows, ChunkingIsNarrowedToAPassOfTheModel) {
  const long_audio::ChunkConfig app{};  // 30 / 25 / 35 s, 2 s lead-in
  // Moonshine's 48.5 s: 35 s + 2 s fits a pass of 37.3 s as it is.
  const auto moonshine = fit_chunking(app, {48.5});
  EXPECT_DOUBLE_EQ(moonshine.max_seconds, 35.0);
  EXPECT_DOUBLE_EQ(moonshine.overlap_seconds, 2.0);
  EXPECT_EQ(fit_chunking(app, {}).max_seconds, 35.0);
  EXPECT_EQ(fit_chunking(app, {100.0}).max_seconds, 35.0);  // fits as it is
  // A shorter limit gets shorter windows, every length scaled alike, still valid.
  for (const double limit : {30.0, 12.0, 4.0}) {
    SCOPED_TRACE(limit);
    const auto fitted = fit_chunking(app, {limit});
    EXPECT_LE(fitted.max_seconds + fitted.overlap_seconds, limit * kLimitShare + 1e-9);
    EXPECT_NEAR(fitted.target_seconds / fitted.max_seconds, 30.0 / 35.0, 1e-9);
    EXPECT_TRUE(fitted.validate().has_value()) << fitted.validate().error();
  }
}

TEST(TakeWindows, ALongTakeIsCutInItsPauses) {
  // Speech with a pause of 0.4 s after every 5 s.
  SpeechSpans speech;
  for (double t = 0; t < 120; t += 5) speech.emplace_back(t, t + 4.6);
  const auto one = plan_take_windows(37.0, speech, {48.5}, 180.0, {});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->size(), 1u);

  const auto windows = plan_take_windows(120.0, speech, {48.5}, 180.0, {});
  ASSERT_TRUE(windows.has_value()) << windows.error();
  ASSERT_GE(windows->size(), 4u);
  for (std::size_t i = 0; i + 1 < windows->size(); ++i) {
    const auto& w = (*windows)[i];
    EXPECT_EQ(w.end_boundary, BoundaryKind::Silence);
    EXPECT_NEAR(std::fmod(w.content_end, 5.0), 4.95, 1e-9);  // 50 ms before speech resumes
    EXPECT_LE(w.audio_end - w.audio_start, 48.5 * kLimitShare);
    // Cut in a pause, the next window hears nothing of this one: no lead-in to write again.
    EXPECT_EQ((*windows)[i + 1].start_boundary, BoundaryKind::Silence);
    EXPECT_DOUBLE_EQ((*windows)[i + 1].audio_start, w.content_end);
  }
  EXPECT_DOUBLE_EQ(windows->back().content_end, 120.0);
  // Without pauses the cuts fall on the clock; a bad chunking is refused.
  const auto clock = plan_take_windows(120.0, {{0.0, 120.0}}, {48.5}, 180.0, {});
  ASSERT_TRUE(clock.has_value());
  EXPECT_EQ(clock->front().end_boundary, BoundaryKind::FixedClock);
  EXPECT_LT((*clock)[1].audio_start, (*clock)[1].content_start);  // a cut on the clock keeps its lead-in
  long_audio::ChunkConfig bad;
  bad.overlap_seconds = 0;
  EXPECT_FALSE(plan_take_windows(120.0, speech, {48.5}, 180.0, bad).has_value());
}

// Each window ends in the first pause after its shortest content, so a cut never depends
// on speech after it: a take still being spoken is cut where its finished form is.
TEST(TakeWindows, EachWindowEndsInTheFirstPauseAfterItsShortestContent) {
  // Moonshine's limit: windows of 12.1 to 35.3 s of content, a 2 s lead-in.
  long_audio::ChunkConfig chunking;
  chunking.min_seconds = 12.0;
  const auto fitted = fit_chunking(chunking, {48.5});
  struct Case {
    const char* what;
    SpeechSpans speech;
    double duration;
    std::vector<std::pair<double, BoundaryKind>> ends;
  };
  const Case cases[] = {
      {"the first pause past the shortest content, not the one nearest the target",
       {{0.0, 10.0}, {10.4, 13.0}, {13.5, 30.0}, {30.5, 50.0}},
       50.0,
       {{13.45, BoundaryKind::Silence}, {30.45, BoundaryKind::Silence}, {50.0, BoundaryKind::Edge}}},
      {"a pause shorter than the shortest silence takes no cut",
       {{0.0, 13.0}, {13.1, 20.0}, {20.3, 45.0}},
       45.0,
       {{20.25, BoundaryKind::Silence}, {45.0, BoundaryKind::Edge}}},
      {"a pause that began before the shortest content counts from there",
       {{0.0, 11.9}, {12.4, 40.0}},
       40.0,
       {{12.35, BoundaryKind::Silence}, {40.0, BoundaryKind::Edge}}},
      {"the take's closing silence is no pause",
       {{0.0, 20.0}, {20.5, 38.0}},
       39.0,
       {{20.45, BoundaryKind::Silence}, {39.0, BoundaryKind::Edge}}},
      {"speech that resumes only after the longest content: cut at the longest, in the silence",
       {{0.0, 10.0}, {70.0, 75.0}},
       75.0,
       {{fitted.max_seconds, BoundaryKind::Silence}, {70.0 - 0.05, BoundaryKind::Silence}, {75.0, BoundaryKind::Edge}}},
      {"no pause within reach: on the clock at the target",
       {{0.0, 80.0}},
       80.0,
       {{fitted.target_seconds, BoundaryKind::FixedClock},
        {2.0 * fitted.target_seconds, BoundaryKind::FixedClock},
        {80.0, BoundaryKind::Edge}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto windows = plan_take_windows(c.duration, c.speech, {48.5}, 180.0, chunking);
    ASSERT_TRUE(windows.has_value()) << windows.error();
    ASSERT_EQ(windows->size(), c.ends.size());
    for (std::size_t i = 0; i < c.ends.size(); ++i) {
      EXPECT_NEAR((*windows)[i].content_end, c.ends[i].first, 1e-9) << i;
      EXPECT_EQ((*windows)[i].end_boundary, c.ends[i].second) << i;
    }
  }

  // Cut over every stretch the take had while it was spoken, the windows whose cut lies a
  // second behind that stretch's end are the finished take's own.
  SpeechSpans speech;
  for (double t = 0.0, n = 0; t < 100.0; ++n) {
    const double said = 2.5 + std::fmod(n * 0.9, 1.3);
    speech.emplace_back(t, t + said);
    t += said + 0.1 + std::fmod(n * 0.7, 1.3);  // pauses of 0.1 to 1.4 s, some too short to cut in
  }
  const double total = speech.back().second + 0.3;
  const auto finished = plan_take_windows(total, speech, {48.5}, 180.0, chunking);
  ASSERT_TRUE(finished.has_value());
  ASSERT_GE(finished->size(), 6u);
  for (double heard = 38.0; heard < total; heard += 0.25) {
    SpeechSpans so_far;
    for (const auto& [a, b] : speech)
      if (a < heard) so_far.emplace_back(a, std::min(b, heard));
    const auto partial = plan_take_windows(heard, so_far, {48.5}, 180.0, chunking);
    ASSERT_TRUE(partial.has_value());
    for (std::size_t i = 0; i + 1 < partial->size(); ++i) {
      const auto& w = (*partial)[i];
      if (w.end_boundary != BoundaryKind::Silence || w.content_end + 1.0 > heard) continue;
      EXPECT_EQ(w, (*finished)[i]) << "heard " << heard << ", window " << i;
    }
  }
}

TEST(TakeWindows, ACutOffPieceIsSplitAtThePauseNearestItsMiddleDownToTheFloor) {
  const SpeechSpans speech{{0.0, 3.0}, {3.5, 9.0}, {9.3, 20.0}};
  struct Case {
    double start, end;
    std::optional<std::pair<BoundaryKind, double>> cut;
  };
  const Case cases[] = {
      {0.0, 20.0, std::pair{BoundaryKind::Silence, 9.25}},     // the pause at 9.0–9.3, not the one at 3
      {0.0, 8.5, std::pair{BoundaryKind::FixedClock, 4.25}},   // no pause past the floor: the middle
      {0.0, 7.9, std::nullopt},                                // shorter than two floors
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end);
    const auto cut = split_point(speech, c.start, c.end, kSplitFloorSeconds, 0.2);
    ASSERT_EQ(cut.has_value(), c.cut.has_value());
    if (!cut) continue;
    EXPECT_EQ(cut->first, c.cut->first);
    EXPECT_NEAR(cut->second, c.cut->second, 1e-9);
  }
}

TEST(TakeWindows, OnlyTheDecodersCapCountsAsCutOff) {
  EXPECT_TRUE(is_truncated_output(
      "transcription failed: output truncated before end-of-stream: run: output truncated (status 18)"));
  EXPECT_FALSE(is_truncated_output("transcription failed: out of memory (status 7)"));
  EXPECT_FALSE(is_truncated_output(""));
}

TEST(TakeWindows, LoudnessFindsThePausesOfATake) {
  std::vector<float> samples(16000 * 3, 0.0f);
  for (std::size_t i = 0; i < 16000; ++i) samples[i] = samples[i + 32000] = (i % 40 < 20) ? 0.3f : -0.3f;
  LoudnessActivity loudness;
  const auto spans = loudness.voiced_spans(samples);
  ASSERT_TRUE(spans.has_value());
  ASSERT_EQ(spans->size(), 2u);
  EXPECT_NEAR(spans->at(0).second, 1.0, 0.05);
  EXPECT_NEAR(spans->at(1).first, 2.0, 0.05);
}

}  // namespace
}  // namespace transcription
