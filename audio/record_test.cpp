#include "audio/record.h"

#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

#include "audio/audio_testutil.h"
#include "audio/vad.h"
#include "audio/wav.h"
#include "base/logging.h"
#include "platform/fake_audio_input.h"
#include "tests/testkit/testkit.h"

namespace audio::record {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_helpers::wait_until;

std::vector<float> tone(std::size_t n, float amplitude = 0.5f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = amplitude * static_cast<float>(std::sin(2 * M_PI * 300 * i / 16000.0));
  return v;
}

std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- the 30-minute cap ----

TEST(CapCutIndex, CutsAtTheLastPauseBeforeTheMarkOrAtTheMark) {
  constexpr std::size_t cap = kTakeCapSamples;
  constexpr std::size_t pause_at = 1799 * 16000;  // 29:59.0
  struct Case {
    const char* name;
    std::function<std::vector<float>()> samples;  // built one at a time: each is 115 MB
    std::size_t cut;
  };
  const std::vector<Case> cases = {
      {"exactly 30 minutes", [] { return tone(cap); }, cap},
      {"a pause at 29:59.0",
       [] { return concat({tone(pause_at), std::vector<float>(8000, 0.0f), tone(cap + 1 - pause_at - 8000)}); },
       pause_at},
      {"continuous speech", [] { return tone(cap + 1); }, cap},
      {"a pause before the window",
       [] { return concat({tone(cap - 64000), std::vector<float>(8000, 0.0f), tone(56001)}); }, cap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cap_cut_index(c.samples(), 16000, cap, 2s), c.cut);
  }
}

// ---- finishing a take ----

struct TakeDirs {
  testkit::TempDir dir;
  fs::path recordings = dir / "recordings";
  fs::path recovery = dir / "recovery";
  mutable int takes = 0;

  TakeDirs() {
    fs::create_directories(recordings);
    fs::create_directories(recovery);
  }
  EndedCapture ended(std::vector<float> samples, std::optional<CaptureJournal> journal = std::nullopt) const {
    EndedCapture e;
    e.audio.samples = std::move(samples);
    e.audio.journal = std::move(journal);
    // Each take of a test gets its own clip, as takes do.
    e.recording.clip_path = recordings / (takes++ == 0 ? std::string("take-1.wav") : fmt::format("take-{}.wav", takes));
    e.recording.recovery_dir = recovery;
    e.recording.denoise = false;
    e.seconds = 1.5;
    return e;
  }
  CaptureJournal journal(std::size_t samples) const {
    auto j = CaptureJournal::open(recovery, recovery / "j.spill.pcm", recovery / "j.in_progress.json");
    EXPECT_TRUE(j);
    std::vector<std::int16_t> raw(samples, 1000);
    j->send(JournalSamples{raw});
    return std::move(*j);
  }
  std::size_t files_in_recovery() const {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(recovery)) ++n;
    return n;
  }
};

TEST(FinishRecording, TooShortTakesFailAndLeaveNothing) {
  TakeDirs d;
  auto short_take = finish_recording(d.ended(tone(479), d.journal(479)), nullptr);
  ASSERT_FALSE(short_take);
  EXPECT_EQ(short_take.error(), "Audio too short (29 ms) — hold longer, or allow Microphone for Murmel.");
  EXPECT_EQ(d.files_in_recovery(), 0u);
  EXPECT_FALSE(fs::exists(d.recordings / "take-1.wav"));

  auto enough = finish_recording(d.ended(tone(480)), nullptr);
  ASSERT_TRUE(enough) << enough.error();
  EXPECT_EQ(enough->samples.size(), 480u);

  auto nothing = finish_recording(d.ended({}), nullptr);
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(nothing.error().starts_with("No audio captured"));
}

TEST(FinishRecording, WritesTheClipAndDropsTheJournalOnlyOnceLinked) {
  TakeDirs d;
  auto result = finish_recording(d.ended(tone(16000), d.journal(16000)), nullptr);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->has_speech);
  EXPECT_DOUBLE_EQ(result->capture_seconds, 1.5);
  ASSERT_TRUE(wait_until([&] { return fs::exists(d.recovery / "take-1.decoding.wav"); }));
  ASSERT_TRUE(wait_until([&] { return !fs::exists(d.recovery / "j.in_progress.json"); }));
  auto clip = read_wav_16k_mono(d.recordings / "take-1.wav");
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->size(), result->samples.size());
  result = std::unexpected(std::string("done"));
  EXPECT_FALSE(fs::exists(d.recordings / "take-1.wav"));
  EXPECT_EQ(d.files_in_recovery(), 0u);
}

// Frame decisions from a script (or an error).
class ScriptedFrames final : public vad::FrameVad {
 public:
  explicit ScriptedFrames(std::function<std::expected<bool, std::string>(std::size_t)> f) : f_(std::move(f)) {}
  void reset() override { i_ = 0; }
  std::expected<bool, std::string> is_zuzez(std::span<const float>) override { return f_(i_++); }

 private:
  std::function<std::expected<bool, std::string>(std::size_t)> f_;
  std::size_t i_ = 0;
};

TEST(FinishRecording, TheWarmDetectorTrimsOrJudgesTheTake) {
  base::logging::ScopedCapture logs;
  TakeDirs d;
  const std::size_t n = 100 * 480;
  struct Case {
    const char* name;
    std::size_t samples;
    std::function<std::expected<bool, std::string>(std::size_t)> frames;
    bool has_speech;
    std::size_t size;
  };
  const std::vector<Case> cases = {
      // Onset completes at frame 41: 15 frames of pre-roll, 15 of hangover, 90 ms pads.
      {"speech in frames 40-59", n, [](std::size_t i) { return i >= 40 && i < 60; }, true,
       (75 - 26) * 480 + 2 * 1440},
      {"under 150 ms of speech", 4 * 480, [](std::size_t i) { return i >= 2; }, false, 4 * 480},
      {"a detector failure", n, [](std::size_t) -> std::expected<bool, std::string> { return std::unexpected("boom"); },
       true, n},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vad::WarmVad warm(std::make_unique<ScriptedFrames>(c.frames));
    auto r = finish_recording(d.ended(tone(c.samples)), &warm);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->has_speech, c.has_speech);
    EXPECT_EQ(r->samples.size(), c.size);
  }
  EXPECT_TRUE(logs.contains("MV36 silero unavailable, using energy VAD: boom"));
  EXPECT_TRUE(logs.contains("MV36 silero: has_speech=false voiced=0.12s trimmed=false"));

  auto untrimmed = finish_recording(d.ended(tone(n)), nullptr);
  ASSERT_TRUE(untrimmed);
  EXPECT_TRUE(untrimmed->has_speech);
  EXPECT_EQ(untrimmed->samples.size(), n);
}

// A take prepared while it recorded is finished from what its stream prepared: the
// same trim as a pass over the finished take, no spill file read back, and suppression
// that took away nearly everything is undone as it is for a whole take.
TEST(FinishRecording, APreparedTakeIsFinishedFromItsStream) {
  TakeDirs d;
  const std::size_t n = 100 * 480;
  auto frames = [](std::size_t i) -> std::expected<bool, std::string> { return i >= 40 && i < 60; };
  auto warm = std::make_shared<vad::WarmVad>(std::make_unique<ScriptedFrames>(frames),
                                             std::make_unique<ScriptedFrames>(frames));
  auto whole = finish_recording(d.ended(tone(n)), warm.get());
  ASSERT_TRUE(whole) << whole.error();

  auto prepared_take = [&](std::unique_ptr<FrameSuppressor> suppressor) {
    EndedCapture e = d.ended({});
    TakePrep prep(std::move(suppressor), warm->begin_stream());
    const auto samples = tone(n);
    prep.push(samples, 1.0f);
    e.audio.prepared = prep.finish(1.0f);
    e.recording.denoise = true;
    return e;
  };
  auto streamed = finish_recording(prepared_take(nullptr), warm.get());
  ASSERT_TRUE(streamed) << streamed.error();
  EXPECT_EQ(streamed->samples, whole->samples);
  EXPECT_EQ(streamed->has_speech, whole->has_speech);
  EXPECT_EQ(streamed->voiced_seconds, whole->voiced_seconds);

  // A suppressor that silences everything: the captured take (here the copy in memory)
  // is finished unsuppressed.
  struct Silencer final : FrameSuppressor {
    void process(std::span<const float>, std::span<float> out) override { std::fill(out.begin(), out.end(), 0.0f); }
  };
  EndedCapture eaten = prepared_take(std::make_unique<Silencer>());
  eaten.audio.samples = tone(n);
  auto kept = finish_recording(std::move(eaten), warm.get());
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->samples, whole->samples);
}

TEST(FinishRecording, SpeechTimeAndPauses) {
  TakeDirs d;
  auto paused = finish_recording(d.ended(concat({tone(16000), std::vector<float>(8000, 0.0f), tone(16000)})), nullptr);
  ASSERT_TRUE(paused);
  ASSERT_EQ(paused->pauses.size(), 1u);
  EXPECT_NEAR(paused->pauses[0].first, 0.5, 0.05);
  EXPECT_NEAR(paused->pauses[0].second, 0.5, 0.03);
  EXPECT_NEAR(paused->voiced_seconds, 2.0, 0.05);
  EXPECT_NEAR(paused->speech_seconds, paused->voiced_seconds, 1e-9);

  auto bridged = finish_recording(d.ended(concat({tone(16000), std::vector<float>(3200, 0.0f), tone(16000)})), nullptr);
  ASSERT_TRUE(bridged);
  EXPECT_TRUE(bridged->pauses.empty());

  // 80 ms of voice in a second: too little to measure, so the whole take counts.
  auto faint = finish_recording(d.ended(concat({std::vector<float>(8000, 0.0f), tone(1280), std::vector<float>(6720, 0.0f)})),
                                nullptr);
  ASSERT_TRUE(faint);
  EXPECT_NEAR(faint->voiced_seconds, 0.08, 1e-9);
  EXPECT_DOUBLE_EQ(faint->speech_seconds, 1.0);
}

TEST(FinishRecording, AnUnreadableSpillKeepsTheTakeForTheNextLaunch) {
  TakeDirs d;
  // With a journal: the journal stays for recovery.
  {
    testkit::write_text(d.recordings / "take-1.capture.wav", "truncated");
    auto e = d.ended({}, d.journal(16000));
    e.audio.spill.emplace(d.recordings / "take-1.capture.wav");
    auto r = finish_recording(std::move(e), nullptr);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().find("kept") != std::string::npos) << r.error();
    EXPECT_TRUE(fs::exists(d.recovery / "j.in_progress.json"));
    EXPECT_TRUE(fs::exists(d.recovery / "j.spill.pcm"));
    EXPECT_EQ(fs::file_size(d.recovery / "j.spill.pcm"), 32000u);
  }
  // Without one: the spill itself moves into the recovery folder.
  {
    TakeDirs bare;
    testkit::write_text(bare.recordings / "take-1.capture.wav", "truncated");
    auto e = bare.ended({});
    e.audio.spill.emplace(bare.recordings / "take-1.capture.wav");
    ASSERT_FALSE(finish_recording(std::move(e), nullptr));
    EXPECT_TRUE(fs::exists(bare.recovery / "take-1.capture.wav"));
  }
}

// ---- the whole take on a scripted microphone ----

struct FakeMic {
  std::shared_ptr<platform::audio_in::FakeAudioInput> input = std::make_shared<platform::audio_in::FakeAudioInput>();
  FakeMic() {
    input->add_device({"Mic",
                       platform::audio_in::InputConfig{16000, 1, platform::audio_in::SampleFormat::F32, 0, 0},
                       {},
                       {},
                       {},
                       {}});
    CaptureEnv env{input};
    env.tick = 10ms;
    install_capture_service(std::make_shared<CaptureService>(env));
  }
  ~FakeMic() { install_capture_service(nullptr); }
};

TEST(TakeLifecycle, StartStopAndFinishOnTheWarmStream) {
  FakeMic mic;
  TakeDirs d;
  auto rec = start_recording(d.recordings, d.recovery, false);
  ASSERT_TRUE(rec) << rec.error();
  EXPECT_EQ(rec->clip_path.parent_path(), d.recordings);
  EXPECT_EQ(rec->clip_path.stem().string().size(), 36u);
  auto stop = rec->stop;
  ASSERT_TRUE(wait_until([&] { return fs::exists(d.recordings / (rec->clip_path.stem().string() + ".capture.wav")); }));

  for (int block = 0; block < 10; ++block) ASSERT_TRUE(mic.input->deliver(tone(1600)));
  ASSERT_TRUE(wait_until([&] {
    std::size_t n = 0;
    for (auto& e : fs::directory_iterator(d.recovery))
      if (e.path().extension() == ".pcm") n += fs::file_size(e.path());
    return n > 0;
  }));

  FocusProbe probe{[] { return std::optional<std::string>("Editor"); },
                   [] { return std::optional<std::string>("org.example.editor"); },
                   [](const std::optional<std::string>& id) {
                     platform::focus::AxContext c;
                     c.before_caret = id.value_or("none");
                     return c;
                   }};
  auto edge = end_at_stop_edge(std::move(*rec), probe);
  EXPECT_EQ(edge.app_name, "Editor");
  EXPECT_EQ(edge.ax_context.before_caret, "org.example.editor");
  auto ended = edge.capture.join();
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_TRUE(stop->stopped);
  EXPECT_GE(ended->seconds, 0.01);

  auto result = finish_recording(std::move(*ended), nullptr);
  ASSERT_TRUE(result) << result.error();
  EXPECT_NEAR(static_cast<double>(result->samples.size()), 16000.0, 400.0);
  ASSERT_TRUE(wait_until([&] { return result->clip.in_flight() && fs::exists(*result->clip.in_flight()); }));
  ASSERT_TRUE(wait_until([&] {
    for (auto& e : fs::directory_iterator(d.recovery))
      if (e.path().string().ends_with(".in_progress.json")) return false;
    return true;
  }));
}

TEST(TakeLifecycle, ArmingWithoutAMicrophoneGivesTheWorkersText) {
  auto input = std::make_shared<platform::audio_in::FakeAudioInput>();
  install_capture_service(std::make_shared<CaptureService>(CaptureEnv{input}));
  TakeDirs d;
  auto rec = start_recording(d.recordings, d.recovery, true);
  install_capture_service(nullptr);
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error(), no_microphone_text());
}

TEST(TakeLifecycle, ACommandDroppedUnansweredIsToldApartFromATimeOut) {
  Reply<int> dropped;
  { auto sender = dropped; }  // the worker discarded the command
  bool gone = false;
  EXPECT_FALSE(dropped.wait(3s, &gone));
  EXPECT_TRUE(gone);

  Reply<int> silent;
  auto sender = silent;  // still held, never answered
  gone = true;
  EXPECT_FALSE(silent.wait(30ms, &gone));
  EXPECT_FALSE(gone);
  EXPECT_EQ(sender.send(1), std::optional<int>(1));  // too late: handed back

  EXPECT_EQ(mic_worker_gone_text("arm"), "Microphone arm failed — capture worker stopped.");
  EXPECT_EQ(mic_timed_out_text("stop", 5000),
            "Microphone stop timed out after 5000ms — check that the sound server is running and a microphone is "
            "chosen in your desktop's Sound settings.");
}

}  // namespace
}  // namespace audio::record
