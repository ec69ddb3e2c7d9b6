#include "transcription/early_passes.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "audio/vad.h"
#include "transcription/languages.h"
#include "transcription/transcription_rig.h"

namespace transcription::testing {
namespace {

constexpr std::size_t kRate = 16000;

// A stream whose every sample holds its own time in seconds, so a decode can tell
// exactly what it was given.
std::vector<float> timeline(std::size_t samples) {
  std::vector<float> v(samples);
  for (std::size_t i = 0; i < samples; ++i) v[i] = static_cast<float>(static_cast<double>(i) / kRate);
  return v;
}

// The voice detector's frames: speech from `from` to `to` seconds with a pause of 0.6 s
// every three seconds of it.
std::vector<bool> speech_frames(double from, double to, double total) {
  std::vector<bool> v(static_cast<std::size_t>(total * kRate) / audio::vad::kFrame);
  for (std::size_t i = 0; i < v.size(); ++i) {
    const double t = static_cast<double>(i * audio::vad::kFrame) / kRate;
    v[i] = t >= from && t < to && std::fmod(t - from, 3.6) < 3.0;
  }
  return v;
}

// A word every half second, named by the time it was heard at.
FakeReply heard(std::span<const float> samples) {
  asr_engine::TimedTranscript t;
  t.kind = asr_engine::TimedKind::Word;
  for (std::size_t at = 0; at + kRate / 2 <= samples.size(); at += kRate / 2) {
    const std::string word = fmt::format("t{:.1f}", samples[at]);
    const double s = static_cast<double>(at) / kRate;
    t.words.push_back({s, s + 0.4, word});
    t.text += (t.text.empty() ? "" : " ") + word;
  }
  return FakeReply::ok_timed(std::move(t));
}

class EarlyPassTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    script->set_max_audio_seconds(10.0);  // passes of 7.7 s: windows of about 5.8 s
    script->set_responder([](const FakeCall& call, std::span<const float> samples) {
      return call.op == FakeCall::Op::Timed ? heard(samples) : FakeReply::ok(fmt::format("all {}", samples.size()));
    });
    config = languages::dictation_decode_config();
  }

  // Decodes what `plan` asks for over `stream` as the early decode does.
  void decode_early(const EarlyPlan& plan, const std::vector<float>& stream) {
    for (const auto& p : plan.passes) {
      const auto from = stream.begin() + static_cast<std::ptrdiff_t>(plan.stream_from + p.from);
      const std::vector<float> piece(from, from + static_cast<std::ptrdiff_t>(p.to - p.from));
      if (p.timed) {
        auto r = m().transcribe_timed_interactive(ref_a(), piece, "en", "bias");
        ASSERT_TRUE(r.has_value()) << r.error();
        early.add_timed(piece, "en", "bias", std::move(*r));
      } else {
        auto r = m().transcribe_interactive_on(ref_a(), piece, "en", "bias");
        ASSERT_TRUE(r.has_value()) << r.error();
        early.add_text(piece, "en", "bias", std::move(*r));
      }
    }
  }

  TakeDecodeConfig config;
  EarlyPasses early;
  transcribe_progress::NoObserver none;
};

// The stream is cut as the finished take's trim cuts it, the windows are those its
// decode plans, and the decode takes every one of them instead of decoding it again:
// the text is the text deciding everything after the key came up gives.
TEST_F(EarlyPassTest, PassesDecodedWhileTheTakeRecordsAreTheTakesOwnAndGiveItsText) {
  const auto stream = timeline(40 * kRate);
  const auto voiced = speech_frames(1.0, 37.0, 40.0);  // then three seconds of pause
  const ModelLimits limits{10.0};

  // Mid-speech at 20 s: only windows whose cut lies well behind the recording.
  const auto midway = plan_early_passes(
      std::vector<bool>(voiced.begin(), voiced.begin() + 20 * kRate / audio::vad::kFrame), 20 * kRate, limits, config);
  ASSERT_FALSE(midway.passes.empty());
  EXPECT_TRUE(std::none_of(midway.passes.begin(), midway.passes.end(), [](const EarlyPass& p) { return p.tail; }));
  // In the pause: the rest of the take as well.
  const auto paused = plan_early_passes(voiced, stream.size(), limits, config);
  ASSERT_FALSE(paused.passes.empty());
  EXPECT_TRUE(paused.passes.back().tail);
  EXPECT_EQ(midway.stream_from, paused.stream_from);
  for (const auto& p : midway.passes)
    EXPECT_NE(std::find(paused.passes.begin(), paused.passes.end(), p), paused.passes.end())
        << "a window settled mid-speech is not one of the take's: " << p.from << "–" << p.to;

  // The take as its finishing trims it, with the same voice decisions.
  const auto isolated = audio::vad::isolate_decided(voiced, stream, kRate);
  ASSERT_TRUE(isolated.has_speech);
  ASSERT_TRUE(isolated.trimmed.has_value());
  EXPECT_EQ(isolated.trimmed_from, paused.stream_from);
  EXPECT_EQ(isolated.trimmed->size(), paused.passes.back().to);

  ASSERT_NO_FATAL_FAILURE(decode_early(paused, stream));
  const std::size_t decoded_early = script->calls();
  DecidedSpeech speech(voiced, isolated.trimmed_from / audio::vad::kFrame);
  config.speech = &speech;
  config.early = &early;
  auto taken = m().transcribe_take_inner(ref_a(), *isolated.trimmed, "en", "bias", config, none);
  ASSERT_TRUE(taken.has_value()) << taken.error();
  EXPECT_EQ(script->calls(), decoded_early) << "the take's decode decoded a window again";
  EXPECT_EQ(early.used(), paused.passes.size());
  EXPECT_TRUE(taken->windowed);
  EXPECT_EQ(taken->windows, paused.passes.size());

  config.early = nullptr;
  auto after = m().transcribe_take_inner(ref_a(), *isolated.trimmed, "en", "bias", config, none);
  ASSERT_TRUE(after.has_value()) << after.error();
  EXPECT_EQ(taken->text, after->text);
  EXPECT_FALSE(taken->text.empty());
}

// Read every tenth of a second while the take is spoken, the windows planned are always
// the finished take's own, and by the time the speaker stops only its last is left.
TEST_F(EarlyPassTest, WindowsPlannedWhileSpeakingAreTheFinishedTakesAndOnlyTheLastIsLeft) {
  const auto voiced = speech_frames(1.0, 37.0, 40.0);
  const ModelLimits limits{10.0};
  const auto finished = plan_early_passes(voiced, 40 * kRate, limits, config);
  ASSERT_GE(finished.passes.size(), 6u);
  ASSERT_TRUE(finished.passes.back().tail);
  std::size_t settled_by_the_end = 0;
  for (std::size_t heard = kRate; heard <= 37 * kRate; heard += kRate / 10) {
    const std::vector<bool> so_far(voiced.begin(),
                                   voiced.begin() + static_cast<std::ptrdiff_t>(heard / audio::vad::kFrame));
    const auto plan = plan_early_passes(so_far, heard, limits, config);
    std::size_t settled = 0;
    for (const auto& p : plan.passes) {
      if (p.tail) continue;
      ++settled;
      EXPECT_EQ(plan.stream_from, finished.stream_from);
      EXPECT_NE(std::find(finished.passes.begin(), finished.passes.end(), p), finished.passes.end())
          << "at " << static_cast<double>(heard) / kRate << " s a window " << p.from << "–" << p.to
          << " was planned that the finished take does not have";
    }
    settled_by_the_end = settled;
  }
  EXPECT_EQ(settled_by_the_end + 1, finished.passes.size());
}

// A pass is taken only for the very same samples, language and prompt.
TEST_F(EarlyPassTest, APassStandsOnlyForTheSameSamplesLanguageAndPrompt) {
  const auto samples = timeline(kRate);
  early.add_text(samples, "en", "bias", "heard");
  EXPECT_EQ(early.text_for(samples, "en", "bias"), "heard");
  EXPECT_FALSE(early.text_for(samples, "de", "bias"));
  EXPECT_FALSE(early.text_for(samples, "en", std::nullopt));
  EXPECT_FALSE(early.timed_for(samples, "en", "bias")) << "a single pass stood for a window";
  auto louder = samples;
  louder[kRate / 2] *= 1.0001f;
  EXPECT_FALSE(early.text_for(louder, "en", "bias"));
  EXPECT_FALSE(early.text_for(std::span(samples).first(kRate - 1), "en", "bias"));
  EXPECT_EQ(early.used(), 1u);
}

// Nothing is decoded before the take holds speech; a short utterance followed by a
// pause is a whole take that can be decoded now.
TEST_F(EarlyPassTest, NothingIsPlannedBeforeTheTakeHoldsSpeech) {
  std::vector<bool> frames(100, false);
  EXPECT_TRUE(plan_early_passes(frames, 100 * audio::vad::kFrame, ModelLimits{}, config).passes.empty());
  frames[40] = true;  // one voiced frame is a click, not speech
  EXPECT_TRUE(plan_early_passes(frames, 100 * audio::vad::kFrame, ModelLimits{}, config).passes.empty());
  frames[41] = frames[42] = true;
  const auto plan = plan_early_passes(frames, 100 * audio::vad::kFrame, ModelLimits{}, config);
  ASSERT_EQ(plan.passes.size(), 1u);
  EXPECT_FALSE(plan.passes[0].timed);
  EXPECT_TRUE(plan.passes[0].tail);
  // Without the pause behind it, the take's end is not known yet.
  EXPECT_TRUE(plan_early_passes(std::vector<bool>(frames.begin(), frames.begin() + 50), 50 * audio::vad::kFrame,
                                ModelLimits{}, config)
                  .passes.empty());
}

}  // namespace
}  // namespace transcription::testing
