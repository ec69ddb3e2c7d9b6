#include "audio/vad.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include "audio/silero.h"
#include "audio/wav.h"
#include "tests/testkit/testkit.h"

namespace audio::vad {
namespace {

namespace fs = std::filesystem;

// Frame decisions read from a script, in order; counts the state resets.
class ScriptedFrames final : public FrameVad {
 public:
  explicit ScriptedFrames(std::vector<bool> script) : script_(std::move(script)) {}
  void reset() override {
    ++resets;
    next_ = 0;
  }
  std::expected<bool, std::string> is_zuzez(std::span<const float>) override {
    return next_ < script_.size() ? script_[next_++] : false;
  }
  int resets = 0;

 private:
  std::vector<bool> script_;
  std::size_t next_ = 0;
};

std::vector<bool> pattern(std::string_view bits, std::size_t total = 0) {
  std::vector<bool> v;
  for (char c : bits)
    if (c == '0' || c == '1') v.push_back(c == '1');
  if (v.size() < total) v.resize(total, false);
  return v;
}

TEST(WarmVadIsolate, FramePatternsAndTheirVerdicts) {
  struct Case {
    std::string bits;
    std::size_t frames;
    std::size_t marked_frames;  // from frame 0
    bool has_speech;
    std::optional<std::size_t> trimmed;
  };
  const std::vector<Case> cases = {
      // One voiced frame does not start speech.
      {"0 0 1 0 0", 5, 0, false, std::nullopt},
      // Two start it: frames 0-3 (pre-roll back to the start) plus 15 hangover frames,
      // cut with 90 ms of padding after.
      {"0 0 1 1 0", 25, 19, true, 19 * 480 + 1440},
      // Five frames whose last two are voiced: all of it is speech, nothing to cut.
      {"0 0 0 1 1", 5, 5, true, std::nullopt},
      // Three such frames are too little speech (90 ms).
      {"0 1 1", 3, 3, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    WarmVad vad(std::make_unique<ScriptedFrames>(pattern(c.bits, c.frames)));
    std::vector<float> samples(c.frames * kFrame, 0.1f);
    auto r = vad.isolate(samples, 16000);
    ASSERT_TRUE(r) << r.error();
    EXPECT_DOUBLE_EQ(r->voiced_seconds, static_cast<double>(c.marked_frames * kFrame) / 16000.0);
    EXPECT_EQ(r->has_speech, c.has_speech);
    EXPECT_EQ(r->trimmed.has_value(), c.trimmed.has_value());
    if (r->trimmed && c.trimmed) {
      EXPECT_EQ(r->trimmed->size(), *c.trimmed);
    }
  }
}

TEST(WarmVadIsolate, TheMarkedFramesFollowTheOnsetAndHangover) {
  auto marked = mark_speech(pattern("0 0 1 1 0", 25));
  for (std::size_t i = 0; i < marked.size(); ++i) EXPECT_EQ(marked[i], i <= 3 + 15) << "frame " << i;
  // The pre-roll reaches at most 15 frames back.
  auto late = mark_speech(pattern("00000000000000000000 11", 30));
  EXPECT_FALSE(late[5]);
  EXPECT_TRUE(late[6]);
  // A gap of 15 unvoiced frames stays inside the speech, 16 end it.
  auto gap15 = mark_speech(pattern("11 000000000000000 1"));
  EXPECT_TRUE(std::all_of(gap15.begin(), gap15.end(), [](bool b) { return b; }));
  auto gap16 = mark_speech(pattern("11 0000000000000000 1"));
  EXPECT_FALSE(gap16.back());
}

TEST(WarmVad, RefusesOtherRatesAndClipsShorterThanAFrame) {
  auto frames = std::make_unique<ScriptedFrames>(pattern("1"));
  WarmVad vad(std::move(frames));
  std::vector<float> one_second(16000, 0.0f);
  auto rate = vad.isolate(one_second, 48000);
  ASSERT_FALSE(rate);
  EXPECT_EQ(rate.error(), "silero needs 16000 Hz, got 48000");
  auto spans_rate = vad.speech_spans(one_second, 48000);
  ASSERT_FALSE(spans_rate);
  EXPECT_EQ(spans_rate.error(), "silero needs 16000 Hz, got 48000");
  std::vector<float> short_clip(479, 0.0f);
  auto shorter = vad.isolate(short_clip, 16000);
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error(), "clip shorter than one VAD frame");
}

TEST(WarmVad, EachPassStartsFromAFreshState) {
  auto frames = std::make_unique<ScriptedFrames>(pattern("0 0 1 1 0"));
  auto* script = frames.get();
  WarmVad vad(std::move(frames));
  std::vector<float> samples(5 * kFrame, 0.1f);
  auto first = vad.isolate(samples, 16000);
  auto second = vad.isolate(samples, 16000);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(script->resets, 2);
  EXPECT_EQ(first->voiced_seconds, second->voiced_seconds);
}

TEST(WarmVadSpans, BlipsAreDroppedAndRunsWidenedByAFrame) {
  struct Case {
    std::string bits;
    std::vector<std::pair<double, double>> spans;
  };
  const double f = 480.0 / 16000.0;
  const std::vector<Case> cases = {
      {"0 0 1 0 0", {}},
      {"0 0 1 1 0 0 0", {{1 * f, 5 * f}}},
      {"1 1 0 0 0 0 1 0 0 1 1", {{0, 3 * f}, {8 * f, 11 * f}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    auto bits = pattern(c.bits);
    WarmVad vad(std::make_unique<ScriptedFrames>(bits));
    std::vector<float> samples(bits.size() * kFrame + 100, 0.1f);  // a partial frame is not classified
    auto spans = vad.voiced_spans(samples);
    ASSERT_TRUE(spans) << spans.error();
    ASSERT_EQ(spans->size(), c.spans.size());
    for (std::size_t i = 0; i < c.spans.size(); ++i) {
      EXPECT_NEAR((*spans)[i].first, c.spans[i].first, 1e-9);
      EXPECT_NEAR((*spans)[i].second, c.spans[i].second, 1e-9);
    }
  }
}

TEST(TrimToVoiced, PadsNinetyMillisecondsWithinTheTake) {
  std::vector<float> samples(20000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
  EXPECT_EQ(trim_to_voiced(samples, {}).size(), samples.size());
  auto cut = trim_to_voiced(samples, {{5000, 6000}, {9000, 10000}});
  ASSERT_EQ(cut.size(), 10000u - 5000u + 2 * 1440u);
  EXPECT_EQ(cut.front(), 5000.0f - 1440.0f);
  EXPECT_EQ(trim_to_voiced(samples, {{100, 19900}}).size(), samples.size());
}

// ---- the energy classifier ----

std::vector<float> tone(std::size_t n, float amplitude) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = amplitude * static_cast<float>(std::sin(2 * M_PI * 300 * i / 16000.0));
  return v;
}

TEST(VoicedFrames, ClassifiesFramesAgainstAnAdaptiveThreshold) {
  EXPECT_FALSE(record::voiced_frames(std::vector<float>(319, 0.5f), 16000));
  EXPECT_FALSE(record::voiced_frames({}, 16000));
  EXPECT_FALSE(record::voiced_frames(std::vector<float>(640, 0.5f), 0));

  auto silence = record::voiced_frames(std::vector<float>(16000, 0.0f), 16000);
  ASSERT_TRUE(silence);
  EXPECT_EQ(silence->flags.size(), 50u);
  EXPECT_DOUBLE_EQ(silence->frame_seconds, 0.02);
  EXPECT_TRUE(std::all_of(silence->flags.begin(), silence->flags.end(), [](auto f) { return f == 0; }));

  // Steady noise: the noise floor is near the peak, so the threshold sits at 0.3 x peak
  // and only the quieter tail (0.2 x peak) is left out.
  std::vector<float> noise(100 * 320);
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = (i % 2 ? 1.0f : -1.0f) * (i < 95 * 320 ? 0.1f : 0.02f);
  auto steady = record::voiced_frames(noise, 16000);
  ASSERT_TRUE(steady);
  for (std::size_t i = 0; i < steady->flags.size(); ++i) EXPECT_EQ(steady->flags[i], i < 95 ? 1 : 0) << i;
}

TEST(VoicedFrames, GapsUpToFifteenFramesAreBridged) {
  auto with_gap = [](std::size_t gap_frames) {
    auto v = tone(320 * 10, 0.5f);
    v.resize(v.size() + gap_frames * 320, 0.0f);
    auto more = tone(320 * 10, 0.5f);
    v.insert(v.end(), more.begin(), more.end());
    v.resize(v.size() + 320 * 40, 0.0f);
    return record::voiced_frames(v, 16000);
  };
  auto bridged = with_gap(15);
  ASSERT_TRUE(bridged);
  for (std::size_t i = 0; i < 35; ++i) EXPECT_EQ(bridged->flags[i], 1) << i;
  auto open = with_gap(16);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->flags[10], 0);
  EXPECT_EQ(open->flags[26], 1);
}

// ---- the Silero model itself ----

fs::path silero_model() { return fs::path(MURMEL_SOURCE_DIR) / "third_party/onnxruntime/silero_vad_v4.onnx"; }

TEST(SileroVad, MarksSpokenSpeechAndNoSilence) {
  ASSERT_TRUE(fs::exists(silero_model())) << "scripts/deps.sh fetches the model";
  auto vad = WarmVad::load(silero_model());
  ASSERT_TRUE(vad) << vad.error();

  testkit::TempDir dir;
  auto spoken = testkit::run_process(
      {"/usr/bin/espeak-ng", "-w", (dir / "speech.wav").string(), "The quick brown fox jumps over the lazy dog."});
  ASSERT_EQ(spoken.exit_code, 0) << spoken.err;
  auto speech = record::read_wav_16k_mono(dir / "speech.wav");
  ASSERT_TRUE(speech) << speech.error();
  // Half a second of silence on each side, to be trimmed away.
  std::vector<float> take(8000, 0.0f);
  take.insert(take.end(), speech->begin(), speech->end());
  take.resize(take.size() + 8000, 0.0f);

  auto found = (*vad)->isolate(take, 16000);
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(found->has_speech);
  EXPECT_GT(found->voiced_seconds, 1.0);
  ASSERT_TRUE(found->trimmed);
  EXPECT_LT(found->trimmed->size(), take.size());
  auto spans = (*vad)->speech_spans(take, 16000);
  ASSERT_TRUE(spans);
  ASSERT_FALSE(spans->empty());
  EXPECT_GT(spans->front().first, 0.2);

  std::vector<float> silence(32000, 0.0f);
  auto quiet = (*vad)->isolate(silence, 16000);
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_FALSE(quiet->has_speech);
  EXPECT_EQ(quiet->voiced_seconds, 0.0);
  auto none = (*vad)->speech_spans(silence, 16000);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(SileroVad, FramesOfAnotherLengthAndBadModelFilesAreErrors) {
  auto model = SileroModel::open(silero_model());
  ASSERT_TRUE(model) << model.error();
  SileroVad frames(std::move(*model));
  std::vector<float> odd(100, 0.0f);
  auto r = frames.is_zuzez(odd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "expected 480 samples, got 100");

  testkit::TempDir dir;
  testkit::write_text(dir / "not-a-model.onnx", "not a model");
  auto bad = WarmVad::load(dir / "not-a-model.onnx");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("load silero vad: ")) << bad.error();
  auto missing = WarmVad::load(dir / "missing.onnx");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("load silero vad: ")) << missing.error();
}

// The runtime's usage reporter, left on, keeps a device id and an event store under the
// user's cache folder and a debug log in /tmp for each process. A process whose
// environment says nothing of it (as a user's does) loads the detector in a child of
// its own, with its own home, and leaves neither.
TEST(SileroVad, TheRuntimeLeavesNoReporterFilesInTheHomeOrTheTemporaryFolder) {
  ASSERT_TRUE(fs::exists(silero_model())) << "scripts/deps.sh fetches the model";
  testkit::TempDir dir;
  const fs::path home = dir / "home";
  fs::create_directories(home);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::unsetenv(kRuntimeReporterSwitch);
    ::unsetenv("XDG_CACHE_HOME");
    ::setenv("HOME", home.c_str(), 1);
    auto vad = WarmVad::load(silero_model());
    ::_exit(vad ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the child could not load the detector";
  const fs::path debug_log = fs::path("/tmp") / ("mat-debug-" + std::to_string(child) + ".log");
  const bool left_log = fs::exists(debug_log);
  if (left_log) fs::remove(debug_log);
  EXPECT_FALSE(left_log) << debug_log;
  EXPECT_TRUE(fs::is_empty(home)) << "the runtime wrote under " << home;
}

}  // namespace
}  // namespace audio::vad
