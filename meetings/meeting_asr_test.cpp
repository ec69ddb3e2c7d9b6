#include "meetings/meeting_asr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include <fmt/format.h>
#include <string>
#include <vector>

#include "tests/testkit/testkit.h"

namespace meetings::meeting_asr {
namespace {

class SilentTrack final : public transcription::long_audio::SampleWindows {
 public:
  explicit SilentTrack(double seconds) : seconds_(seconds) {}
  double total_seconds() const override { return seconds_; }
  std::expected<std::vector<float>, std::string> window(double start, double end) const override {
    return std::vector<float>(
        static_cast<std::size_t>(std::max(end - start, 0.0) * transcription::long_audio::kMeetingRate));
  }

 private:
  double seconds_;
};

// Answers each decode from a script of errors, then with one word per window.
class ScriptedAsr final : public ChunkAsr {
 public:
  std::deque<std::string> errors;  // "" is a success
  int calls = 0;
  std::expected<transcription::asr_engine::TimedTranscript, std::string> transcribe_timed(
      std::span<const float> samples) override {
    ++calls;
    if (!errors.empty()) {
      auto e = errors.front();
      errors.pop_front();
      if (!e.empty()) return std::unexpected(e);
    }
    const double seconds = static_cast<double>(samples.size()) / transcription::long_audio::kMeetingRate;
    const std::string word = fmt::format("w{}", calls);
    return transcription::asr_engine::TimedTranscript{.text = word,
                                                      .words = {{seconds - 1.0, seconds - 0.5, word}},
                                                      .kind = transcription::asr_engine::TimedKind::Word};
  }
};

struct Rig {
  testkit::TempDir dir;
  JsonProgressStore store{dir.path()};
  SilentTrack audio{100.0};
  ScriptedAsr asr;
  transcription::long_audio::NoDemand demand;
  MeetingAsrConfig config;
  MeetingAsr run_with(std::function<bool()> stop = {}) {
    config.yield_poll = std::chrono::milliseconds(1);
    return MeetingAsr{config, audio, asr, demand, store, std::move(stop)};
  }
};

TEST(MeetingAsrRun, AStoppedRunResumesAtItsLastRecordedWindow) {
  Rig rig;
  int windows_started = 0;
  auto first = rig.run_with([&] { return windows_started++ >= 4; });  // two asks per window
  auto t = first.run("m.t0");
  ASSERT_TRUE(t.has_value()) << t.error();
  EXPECT_TRUE(t->incomplete);
  EXPECT_EQ(t->chunks_decoded, 2u);
  EXPECT_EQ(t->chunks_resumed, 0u);
  EXPECT_EQ(t->processed_through_seconds, 60.0);

  auto second = rig.run_with();
  t = second.run("m.t0");
  ASSERT_TRUE(t.has_value()) << t.error();
  EXPECT_FALSE(t->incomplete);
  EXPECT_EQ(t->chunks_resumed, 2u);
  EXPECT_EQ(t->chunks_decoded, 2u);  // 60..90 and 90..100
  EXPECT_EQ(t->processed_through_seconds, 100.0);
  EXPECT_EQ(t->text, "w1 w2 w3 w4");
  auto p = rig.store.load("m.t0");
  ASSERT_EQ(p->chunks.size(), 4u);
  EXPECT_EQ(p->chunks[2].index, 2u);
  EXPECT_EQ(p->chunks[2].content_start, 60.0);
  EXPECT_EQ(p->chunks[2].start_boundary,
            transcription::long_audio::BoundaryKind::FixedClock);  // the end kind of window 1

  // Everything recorded: nothing more is decoded, the record is merged again.
  const int calls = rig.asr.calls;
  t = rig.run_with().run("m.t0");
  EXPECT_EQ(rig.asr.calls, calls);
  EXPECT_EQ(t->chunks_resumed, 4u);
  EXPECT_EQ(t->text, "w1 w2 w3 w4");
}

TEST(MeetingAsrRun, ServiceErrorsByTheirMeaning) {
  struct Case {
    const char* what;
    std::deque<std::string> errors;
    bool incomplete;
    std::size_t recorded;  // windows recorded out of the 100 s track's four
    std::uint64_t preempted;
    std::optional<std::string> first_error;  // error of window 0
  };
  const std::string pre(kChunkPreempted), none(kNoModelLoaded), gone(kChunkAbandoned);
  const Case cases[] = {
      {"four preemptions stand down", {pre, pre, pre, pre}, true, 0, 4, std::nullopt},
      {"three preemptions then success", {pre, pre, pre, ""}, false, 4, 3, std::nullopt},
      {"no model four times fails the window", {none, none, none, none}, false, 4, 0, none},
      {"no model three times then success", {none, none, none, ""}, false, 4, 0, std::nullopt},
      {"exit drain abandons", {gone}, true, 0, 0, std::nullopt},
      {"other error is recorded and the run goes on", {"engine crashed"}, false, 4, 0, "engine crashed"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.asr.errors = c.errors;
    auto t = rig.run_with().run("k");
    ASSERT_TRUE(t.has_value()) << c.what;
    EXPECT_EQ(t->incomplete, c.incomplete) << c.what;
    EXPECT_EQ(t->preempted, c.preempted) << c.what;
    auto p = rig.store.load("k");
    ASSERT_EQ(p->chunks.size(), c.recorded) << c.what;
    if (c.recorded > 0) {
      EXPECT_EQ(p->chunks[0].error, c.first_error) << c.what;
      EXPECT_EQ(p->chunks[0].status, c.first_error ? transcription::long_audio::ChunkStatus::AsrFailed
                                                   : transcription::long_audio::ChunkStatus::Done)
          << c.what;
      EXPECT_EQ(t->failed_windows, c.first_error ? 1u : 0u) << c.what;
    }
  }

  // A failed window is not decoded again by a later run.
  Rig rig;
  rig.asr.errors = {"engine crashed"};
  ASSERT_TRUE(rig.run_with().run("k"));
  const int calls = rig.asr.calls;
  auto again = rig.run_with().run("k");
  EXPECT_EQ(rig.asr.calls, calls);
  EXPECT_EQ(again->failed_windows, 1u);
}

TEST(MeetingAsrRun, StopBeforeTheFirstWindowAndBadConfigs) {
  Rig rig;
  auto t = rig.run_with([] { return true; }).run("k");
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->incomplete);
  EXPECT_EQ(rig.asr.calls, 0);
  rig.config.chunk.overlap_seconds = 0;
  EXPECT_TRUE(rig.run_with().run("k").error().starts_with("overlap 0s"));
}

class ScriptedDemand final : public transcription::long_audio::EngineDemand {
 public:
  std::atomic<bool> pending{false}, recording{false};
  bool dictation_pending() const override { return pending; }
  bool live_recording() const override { return recording; }
};

TEST(MeetingAsrYield, WaitsForARecordingWithoutLimitAndForADecodeUpToTheLimit) {
  Rig rig;
  ScriptedDemand demand;
  rig.config.yield_max_wait = std::chrono::milliseconds(50);
  MeetingAsr run{rig.config, rig.audio, rig.asr, demand, rig.store, {}};
  run.config.yield_poll = std::chrono::milliseconds(1);
  EXPECT_FALSE(run.yield_to_interactive());

  // A stuck decode: the wait ends at the limit.
  demand.pending = true;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(run.yield_to_interactive());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));

  // A recording take is waited for past the limit until it ends.
  demand.recording = true;
  std::jthread take([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    demand.recording = false;
    demand.pending = false;
  });
  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(run.yield_to_interactive());
  EXPECT_FALSE(demand.pending);
}

TEST(MeetingAvailability, ChecksInOrderWithTheirMessages) {
  const CatalogLookup lookup = [](std::string_view id) -> std::optional<CatalogEntry> {
    if (id == "en-model") return CatalogEntry{"English Tiny", {"en"}};
    if (id == "any") return CatalogEntry{"Any", {}};
    if (id == "de-model") return CatalogEntry{"German Small", {"de", "fr"}};
    return std::nullopt;
  };
  using C = MeetingUnavailable::Case;
  auto check = [&](bool sys, std::optional<std::string> id, std::optional<std::string> lang, OsVersion v = {15, 0, 0}) {
    return meeting_availability_for(sys, id, lang, v, lookup);
  };
  EXPECT_TRUE(check(true, " en-model ", "en-GB"));
  EXPECT_TRUE(check(false, "any", std::nullopt));
  EXPECT_TRUE(check(false, "en-model", "  "));
  EXPECT_EQ(check(false, "en-model", "fr").error().message(),
            "Meeting notes are English-only for now. Your 'Language I speak' is set to fr — set it to English to "
            "record a meeting.");
  EXPECT_EQ(check(false, "en-model", "English").error().kind, C::LanguageNotEnglish);
  EXPECT_EQ(check(false, "  ", "en").error().kind, C::NoModel);
  EXPECT_EQ(check(false, "x ", "en").error().message(),
            "Meeting notes need an English speech model, and Murmel can't tell what 'x' transcribes. Pick a catalog "
            "model in Settings › Model.");
  EXPECT_EQ(check(false, "de-model", "fr").error().message(),
            "Meeting notes are English-only for now. German Small transcribes de, fr — switch to an English model in "
            "Settings › Model to record a meeting.");
  EXPECT_EQ(check(true, std::nullopt, "fr", {14, 3, 1}).error().message(),
            "System audio capture requires a sound server whose output monitor Murmel can read (PulseAudio, or PipeWire's PulseAudio server), and this computer reports system version 14.3.1. Meeting notes still record your "
            "microphone.");
  EXPECT_EQ(check(true, "en-model", "en", {0, 0, 0}).error().message(),
            "System audio capture requires a sound server whose output monitor Murmel can read (PulseAudio, or PipeWire's PulseAudio server). Meeting notes still record your microphone.");
  EXPECT_TRUE(check(true, "en-model", "en", {14, 4, 0}));

  for (const char* yes : {"en", "EN", " en_US ", "en-GB"}) EXPECT_TRUE(is_english(yes)) << yes;
  for (const char* no : {"English", "eng", "e", "fr", ""}) EXPECT_FALSE(is_english(no)) << no;
}

}  // namespace
}  // namespace meetings::meeting_asr
