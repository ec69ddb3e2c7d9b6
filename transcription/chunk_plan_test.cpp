#include "transcription/chunk_plan.h"

#include <gtest/gtest.h>

#include "audio/voice_activity.h"
#include "audio/wav.h"
#include "tests/testkit/testkit.h"

namespace transcription::long_audio {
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
  // Resuming at 1 s after a cut on the clock: the lead-in's start is clamped at 0, never
  // negative.
  auto w = plan_windows_fixed(BoundaryKind::FixedClock, ChunkConfig{}, 7, 40.0, 1.0);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].index, 7u);
  EXPECT_EQ(w[0].start_boundary, BoundaryKind::FixedClock);
  EXPECT_DOUBLE_EQ(w[0].audio_start, 0.0);
  EXPECT_DOUBLE_EQ(w[1].audio_start, 29.0);
  EXPECT_EQ(w[1].index, 8u);
  // Resuming at a cut in a pause: no lead-in.
  EXPECT_DOUBLE_EQ(plan_windows_fixed(BoundaryKind::Silence, ChunkConfig{}, 7, 40.0, 1.0)[0].audio_start, 1.0);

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
}  // namespace transcription::long_audio

namespace transcription::long_audio {
namespace {

// Speech everywhere in [from, to) except the given pauses, as a detector would report it.
std::vector<std::pair<double, double>> speech_except(double from, double to,
                                                     std::vector<std::pair<double, double>> pauses) {
  std::vector<std::pair<double, double>> out;
  double cursor = from;
  for (auto [a, b] : pauses) {
    out.emplace_back(cursor, a);
    cursor = b;
  }
  out.emplace_back(cursor, to);
  return out;
}

TEST(PickBoundary, CutsInTheQualifyingPauseNearestThePreferredPoint) {
  struct Case {
    const char* what;
    std::vector<std::pair<double, double>> pauses;
    BoundaryKind kind;
    double cut;
  };
  const Case cases[] = {
      {"one pause: 50 ms before speech resumes", {{27.0, 29.0}}, BoundaryKind::Silence, 28.95},
      {"nearer pause wins", {{27.0, 29.0}, {31.0, 31.5}}, BoundaryKind::Silence, 28.95},
      {"speech everywhere", {}, BoundaryKind::FixedClock, 30.0},
      {"pauses too short", {{27.0, 27.15}, {31.0, 31.15}}, BoundaryKind::FixedClock, 30.0},
      // 29.0..29.2 cuts at 29.15 and 30.65..30.85 at 30.8: 0.85 vs 0.8 from 30.
      {"later pause nearer", {{29.0, 29.2}, {30.65, 30.85}}, BoundaryKind::Silence, 30.8},
      // Cuts at 29.5 and 30.5: equally far, the earlier wins.
      {"tie goes to the earlier", {{29.3, 29.55}, {30.3, 30.55}}, BoundaryKind::Silence, 29.5},
  };
  for (const auto& c : cases) {
    const auto [kind, cut] = pick_boundary(speech_except(25.0, 35.0, c.pauses), 30.0, 25.0, 35.0, 0.2);
    EXPECT_EQ(kind, c.kind) << c.what;
    EXPECT_NEAR(cut, c.cut, 1e-9) << c.what;
  }
  // Silence before the first and after the last speech of the region counts as a pause.
  EXPECT_EQ(pick_boundary({{25.0, 33.0}}, 30.0, 25.0, 35.0, 0.2),
            std::pair(BoundaryKind::Silence, 34.95));
  EXPECT_EQ(pick_boundary({}, 30.0, 31.0, 31.0, 0.2), std::pair(BoundaryKind::FixedClock, 31.0));
}

// Reports the scripted spans (absolute seconds) relative to the region it is shown.
class ScriptedActivity final : public audio::vad::ZuzezActivity {
 public:
  std::vector<std::pair<double, double>> absolute;
  double region_start = 0;  // set by the audio before each read
  bool fail = false;
  std::expected<std::vector<std::pair<double, double>>, std::string> voiced_spans(
      std::span<const float> samples) override {
    if (fail) return std::unexpected(std::string("model missing"));
    std::vector<std::pair<double, double>> out;
    const double end = region_start + static_cast<double>(samples.size()) / kMeetingRate;
    for (auto [a, b] : absolute)
      if (b > region_start && a < end) out.emplace_back(a - region_start, b - region_start);
    return out;
  }
};

class SilentAudio final : public SampleWindows {
 public:
  double total = 0;
  ScriptedActivity* detector = nullptr;
  bool unreadable = false;
  mutable std::vector<std::pair<double, double>> reads;
  double total_seconds() const override { return total; }
  std::expected<std::vector<float>, std::string> window(double start, double end) const override {
    reads.emplace_back(start, end);
    if (unreadable) return std::unexpected(std::string("disk gone"));
    if (detector) detector->region_start = start;
    return std::vector<float>(static_cast<std::size_t>((end - start) * kMeetingRate), 0.0f);
  }
};

TEST(PlanWindows, CutsInPausesReadingOnlyEachSearchRegion) {
  ScriptedActivity vad;
  vad.absolute = speech_except(0.0, 100.0, {{27.0, 29.0}, {55.0, 56.0}});
  SilentAudio audio;
  audio.total = 80.0;
  audio.detector = &vad;
  auto plan = plan_windows(audio, &vad, BoundaryKind::Edge, ChunkConfig{}, 4, 0.0);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(cuts_of(*plan), (std::vector<double>{0.0, 28.95, 55.95, 80.0}));
  ASSERT_EQ(plan->size(), 3u);
  EXPECT_EQ((*plan)[0].index, 4u);
  EXPECT_EQ((*plan)[1].start_boundary, BoundaryKind::Silence);
  EXPECT_EQ((*plan)[1].audio_start, 28.95);  // cut in a pause: no lead-in
  EXPECT_EQ((*plan)[2].end_boundary, BoundaryKind::Edge);
  EXPECT_EQ(audio.reads, (std::vector<std::pair<double, double>>{{25.0, 35.0}, {53.95, 63.95}}));
}

TEST(PlanWindows, FallsBackToTheClockPerCutAndRefusesABadConfig) {
  ScriptedActivity vad;
  SilentAudio audio;
  audio.total = 65.0;
  audio.unreadable = true;
  auto plan = plan_windows(audio, &vad, BoundaryKind::Silence, ChunkConfig{}, 0, 0.0);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(cuts_of(*plan), (std::vector<double>{0.0, 30.0, 65.0}));
  EXPECT_EQ((*plan)[0].start_boundary, BoundaryKind::Silence);
  EXPECT_EQ((*plan)[0].end_boundary, BoundaryKind::FixedClock);

  audio.unreadable = false;
  vad.fail = true;
  plan = plan_windows(audio, &vad, BoundaryKind::Edge, ChunkConfig{}, 0, 0.0);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ((*plan)[0].end_boundary, BoundaryKind::FixedClock);

  // Without a detector the whole plan is on the clock; past the end it is empty.
  plan = plan_windows(audio, nullptr, BoundaryKind::Edge, ChunkConfig{}, 0, 0.0);
  EXPECT_EQ(cuts_of(*plan), (std::vector<double>{0.0, 30.0, 65.0}));
  EXPECT_TRUE(plan_windows(audio, &vad, BoundaryKind::Edge, ChunkConfig{}, 0, 65.0)->empty());

  EXPECT_EQ(plan_windows(audio, &vad, BoundaryKind::Edge, ChunkConfig{30, 25, 35, 0, 0.2}, 0, 0).error(),
            "overlap 0s must be positive and smaller than the shortest window (25s)");
}

TEST(WavWindowsFile, ReadsRangesAndRefusesOtherFormats) {
  testkit::TempDir dir;
  std::vector<float> ramp(16000 * 3);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i % 1000) / 2000.0f;
  ASSERT_TRUE(audio::record::write_wav_i16(dir / "t0.wav", 16000, ramp));
  auto wav = WavWindows::open(dir / "t0.wav");
  ASSERT_TRUE(wav.has_value()) << wav.error();
  EXPECT_DOUBLE_EQ(wav->total_seconds(), 3.0);
  auto w = wav->window(1.0, 1.5);
  ASSERT_TRUE(w.has_value());
  ASSERT_EQ(w->size(), 8000u);
  EXPECT_NEAR((*w)[1], ramp[16001], 1.0 / 32768);
  EXPECT_EQ(wav->window(2.5, 10.0)->size(), 8000u);  // capped at the end
  EXPECT_TRUE(wav->window(-1.0, 0.0)->empty());
  EXPECT_TRUE(wav->window(2.0, 1.0)->empty());

  ASSERT_TRUE(audio::record::write_wav_i16(dir / "hi.wav", 48000, ramp));
  const auto hi = (dir / "hi.wav").string();
  EXPECT_EQ(WavWindows::open(dir / "hi.wav").error(), hi + " is 48000 Hz; meeting audio is 16000 Hz");
  testkit::write_text(dir / "junk.wav", "not a wav");
  EXPECT_TRUE(WavWindows::open(dir / "junk.wav").error().starts_with("open " + (dir / "junk.wav").string() + ": "));

  // The file is opened again for each read: a track removed after opening fails the read.
  std::filesystem::remove(dir / "t0.wav");
  EXPECT_TRUE(wav->window(0.0, 1.0).error().starts_with("open "));
}

}  // namespace
}  // namespace transcription::long_audio
