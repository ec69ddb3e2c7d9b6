#include "transcription/live_transcript.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "audio/meeting_slot.h"
#include "base/logging.h"
#include "tests/testkit/recording_emitter.h"
#include "tests/testkit/testkit.h"
#include "transcription/fake_transcriber.h"

namespace transcription::live_transcript {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Appends `seconds` of 16 kHz audio (a tone, or silence) to a raw 16-bit spill.
void append(const fs::path& spill, double seconds, bool speech = true) {
  std::ofstream out(spill, std::ios::binary | std::ios::app);
  const auto n = static_cast<std::size_t>(seconds * 16000);
  for (std::size_t i = 0; i < n; ++i) {
    const auto v = speech ? static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 200 * i / 16000.0)) : std::int16_t{0};
    out.put(static_cast<char>(v & 0xFF));
    out.put(static_cast<char>((v >> 8) & 0xFF));
  }
}

// Records what it was asked to decode and answers from a script.
class ScriptedDecoder final : public LiveDecoder {
 public:
  Decoded decode(std::vector<float> samples) override {
    sizes.push_back(samples.size());
    if (busy) return {Decoded::Kind::Busy, {}};
    return {Decoded::Kind::Text, fmt::format("  line   {} ", sizes.size())};
  }
  std::vector<std::size_t> sizes;
  bool busy = false;
};

TEST(LiveTick, DecodesOnlyEnoughNewSpeechAndOnlyTheLastTwelveSeconds) {
  testkit::TempDir dir;
  const fs::path spill = dir / "t0.pcm";
  LiveState state({spill});
  ScriptedDecoder decoder;

  append(spill, 1.5);
  auto first = state.tick(decoder, {});
  EXPECT_EQ(first.kind, TickOutcome::Kind::Decoded);
  EXPECT_TRUE(decoder.sizes.empty());
  EXPECT_EQ(state.tails[0].read_pos, 0u);

  append(spill, 10.0);  // 11.5 s now, decoded in one piece
  auto second = state.tick(decoder, {});
  EXPECT_EQ(second.tracks_with_text, 1u);
  ASSERT_EQ(decoder.sizes.size(), 1u);
  EXPECT_EQ(decoder.sizes[0], 184'000u);
  EXPECT_EQ(state.tails[0].lines.back(), "line 1");

  append(spill, 30.0);
  state.tick(decoder, {});
  ASSERT_EQ(decoder.sizes.size(), 2u);
  EXPECT_EQ(decoder.sizes[1], kTailSamples);
  EXPECT_EQ(state.tails[0].read_pos, fs::file_size(spill));
}

TEST(LiveTick, SilenceAdvancesAndOnlyFourLinesStay) {
  testkit::TempDir dir;
  const fs::path spill = dir / "t0.pcm";
  LiveState state({spill});
  ScriptedDecoder decoder;
  append(spill, 3.0, false);
  state.tick(decoder, {});
  EXPECT_TRUE(decoder.sizes.empty());
  EXPECT_EQ(state.tails[0].read_pos, fs::file_size(spill));
  EXPECT_TRUE(state.tails[0].lines.empty());

  for (int i = 0; i < 5; ++i) {
    append(spill, 2.0);
    state.tick(decoder, {});
  }
  EXPECT_EQ(state.tails[0].lines, (std::deque<std::string>{"line 2", "line 3", "line 4", "line 5"}));
}

TEST(LiveTick, DictationAndABusyEngineMakeTheTickYield) {
  testkit::TempDir dir;
  LiveState state({dir / "t0.pcm", dir / "t1.pcm"});
  append(dir / "t0.pcm", 3.0);
  append(dir / "t1.pcm", 3.0);
  ScriptedDecoder decoder;
  EXPECT_EQ(state.tick(decoder, [] { return true; }).kind, TickOutcome::Kind::Yielded);
  EXPECT_TRUE(decoder.sizes.empty());
  decoder.busy = true;
  EXPECT_EQ(state.tick(decoder, [] { return false; }).kind, TickOutcome::Kind::Yielded);
  EXPECT_EQ(state.tails[0].read_pos, 0u);

  LiveState missing({dir / "absent.pcm"});
  auto failed = missing.tick(decoder, {});
  EXPECT_EQ(failed.kind, TickOutcome::Kind::Failed);
  EXPECT_TRUE(failed.error.starts_with("read track 0: ")) << failed.error;
}

TEST(LiveSnapshot, SpeakersAreNamedOnlyWithTwoTracks) {
  LiveState one({"a.pcm"});
  one.tails[0].lines = {"hello"};
  EXPECT_EQ(one.snapshot(true).dump(), R"({"recording":true,"tracks":[{"track":0,"speaker":null,"lines":["hello"]}]})");
  LiveState two({"a.pcm", "b.pcm"});
  EXPECT_EQ(two.snapshot(true).dump(),
            R"({"recording":true,"tracks":[{"track":0,"speaker":"You","lines":[]},{"track":1,"speaker":"Call","lines":[]}]})");
}

TEST(ReadSpillTail, ReadsWholeSamplesUpToTheLengthSeen) {
  testkit::TempDir dir;
  testkit::write_text(dir / "s.pcm", std::string("\x00\x40\xff\x7f\x01", 5));
  auto tail = read_spill_tail(dir / "s.pcm", 0, 10);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->end, 4u);
  EXPECT_EQ(tail->samples, (std::vector<float>{0.5f, 32767.0f / 32768.0f}));
  auto none = read_spill_tail(dir / "s.pcm", 4, 10);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->samples.empty());
  auto last = read_spill_tail(dir / "s.pcm", 0, 1);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->samples.size(), 1u);
}

TEST(WarmEngineLive, BorrowsOnlyAnIdleResidentEngine) {
  using namespace std::chrono_literals;
  auto script = transcription::FakeScript::make();
  auto manager = transcription::TranscriptionManager::with_loader(script->loader(), 900s, 60s, 120s);
  WarmEngineLive live(manager);
  std::vector<float> samples(32000, 0.1f);

  // Nothing loaded: busy, and no load is started for the preview.
  EXPECT_EQ(live.decode(samples).kind, Decoded::Kind::Busy);
  EXPECT_EQ(script->loads_started(), 0u);

  testkit::TempDir dir;
  testkit::write_text(dir / "m.gguf", "weights");
  ASSERT_TRUE(manager.load("model-a", dir / "m.gguf"));
  script->push(transcription::FakeReply::ok("hello there"));
  auto text = live.decode(samples);
  EXPECT_EQ(text.kind, Decoded::Kind::Text);
  EXPECT_EQ(text.text, "hello there");

  script->push(transcription::FakeReply::error("engine broke"));
  auto failed = live.decode(samples);
  EXPECT_EQ(failed.kind, Decoded::Kind::Error);
  EXPECT_NE(failed.text.find("engine broke"), std::string::npos);

  // A dictation take recording: the preview stands aside.
  manager.set_live_recording(true);
  EXPECT_EQ(live.decode(samples).kind, Decoded::Kind::Busy);
  manager.set_live_recording(false);
  EXPECT_EQ(script->calls(), 2u);
}

// A recording meeting as the recorder would register it.
class FakeMeeting final : public audio::meeting::MeetingCapture {
 public:
  explicit FakeMeeting(std::vector<fs::path> paths) : paths_(std::move(paths)) {}
  void accept_track(std::size_t, std::span<const float>, std::span<const audio::record::CaptureStamp>) override {}
  void retune_track(std::size_t, std::uint32_t, std::uint16_t) override {}
  std::uint64_t mic_output_samples() const override { return 0; }
  std::vector<fs::path> track_spill_paths() const override { return paths_; }

 private:
  std::vector<fs::path> paths_;
};

// One recording meeting with 3 s of speech on its only track; it stops with the fixture.
struct RecordingMeeting {
  testkit::TempDir dir;
  std::shared_ptr<testkit::events::RecordingEmitter> emitter = std::make_shared<testkit::events::RecordingEmitter>();
  std::shared_ptr<ScriptedDecoder> decoder = std::make_shared<ScriptedDecoder>();
  RecordingMeeting() {
    append(dir / "t0.pcm", 3.0);
    audio::meeting::active_slot::ACTIVE.set(std::make_shared<FakeMeeting>(std::vector<fs::path>{dir / "t0.pcm"}));
  }
  void stop() {
    audio::meeting::active_slot::ACTIVE.clear();
    EXPECT_TRUE(testkit::eventually([] { return !running(); }));
  }
  ~RecordingMeeting() { stop(); }
};

TEST(LivePreview, RunsWhileTheMeetingRecordsAndSaysWhenItStops) {
  base::logging::ScopedCapture logs;
  RecordingMeeting m;
  auto& emitter = m.emitter;
  auto& decoder = m.decoder;

  spawn_with(emitter, decoder, [] { return false; }, LiveTiming{20ms, 5ms});
  ASSERT_TRUE(running());
  // A second start while one runs does nothing.
  spawn_with(emitter, decoder, [] { return false; }, LiveTiming{20ms, 5ms});
  ASSERT_TRUE(testkit::eventually([&] { return !emitter->named("meeting:live").empty(); }));
  m.stop();

  auto live = emitter->named("meeting:live");
  ASSERT_GE(live.size(), 2u);
  EXPECT_EQ(live.front()["recording"], true);
  EXPECT_EQ(live.front()["tracks"][0]["lines"][0], "line 1");
  EXPECT_EQ(live.back().dump(), R"({"recording":false,"tracks":[]})");
  EXPECT_TRUE(logs.contains("live_transcript start tracks=1"));
  EXPECT_EQ(logs.count("live_transcript start"), 1);
  EXPECT_TRUE(logs.contains("live_transcript finish ticks="));

  // Without a recording meeting nothing starts.
  spawn_with(emitter, decoder, [] { return false; }, LiveTiming{20ms, 5ms});
  EXPECT_FALSE(running());
}

TEST(LivePreview, YieldsToDictationAndCountsIt) {
  base::logging::ScopedCapture logs;
  RecordingMeeting m;
  const auto before = yields();
  spawn_with(m.emitter, m.decoder, [] { return true; }, LiveTiming{10ms, 2ms});
  ASSERT_TRUE(testkit::eventually([&] { return yields() >= before + 2; }));
  m.stop();
  EXPECT_TRUE(m.decoder->sizes.empty());
  EXPECT_TRUE(logs.contains(fmt::format("live_transcript yield reason=engine_busy yields={}", before + 2)));
}

}  // namespace
}  // namespace transcription::live_transcript
