#include "transcription/decode_passes.h"

#include <cmath>

#include <gtest/gtest.h>

#include "base/logging.h"
#include "tests/testkit/recording_emitter.h"
#include "transcription/languages.h"
#include "transcription/transcription_rig.h"

namespace transcription::testing {
namespace {

// Tests run the take at 100 samples a second: the window arithmetic is the same as at
// 16 kHz and a ten-minute take stays small.
constexpr std::uint32_t kRate = 100;

// Each sample holds its own time in seconds, so the fake can tell which stretch of the
// take it was given.
std::vector<float> timeline(std::size_t samples) {
  std::vector<float> v(samples);
  for (std::size_t i = 0; i < samples; ++i) v[i] = static_cast<float>(i) / kRate;
  return v;
}

// One word "w{s}" at each whole second s the window heard, timed relative to the window.
asr_engine::TimedTranscript words_heard(std::span<const float> samples) {
  asr_engine::TimedTranscript t;
  t.kind = asr_engine::TimedKind::Word;
  if (samples.empty()) return t;
  const double start = samples.front();
  for (double s = std::ceil(start - 1e-3); s <= samples.back(); s += 1.0) {
    const std::string w = "w" + std::to_string(static_cast<int>(s));
    t.words.push_back({s - start, s - start + 0.5, w});
    t.text += (t.text.empty() ? "" : " ") + w;
  }
  return t;
}

std::string words_between(int from, int to) {  // "w{from} … w{to-1}"
  std::string out;
  for (int s = from; s < to; ++s) out += (out.empty() ? "" : " ") + ("w" + std::to_string(s));
  return out;
}

// The window whose audio starts at `audio_start` seconds.
bool window_at(std::span<const float> samples, double audio_start) {
  return !samples.empty() && std::abs(samples.front() - audio_start) < 1e-3;
}

struct RecordingObserver : transcribe_progress::TakeObserver {
  void planned(std::uint64_t n) override { planned_with = n; }
  void chunk_done(std::string_view text) override { chunks.emplace_back(text); }
  bool wants_prefix() override {
    ++prefix_asks;
    return true;
  }
  void prefix_done(std::uint64_t index, std::uint64_t end_sample, std::string_view text) override {
    prefixes.push_back({index, end_sample, std::string(text)});
  }
  struct Prefix {
    std::uint64_t index, end_sample;
    std::string text;
  };
  std::uint64_t planned_with = 0;
  std::vector<std::string> chunks;
  int prefix_asks = 0;
  std::vector<Prefix> prefixes;
};

class DecodePassTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    config.sample_rate = kRate;
    script->set_responder([](const FakeCall&, std::span<const float> samples) {
      return FakeReply::ok_timed(words_heard(samples));
    });
  }

  TranscriptionManager::Result<DictationTake> take(std::size_t samples, transcribe_progress::TakeObserver& observer) {
    return m().transcribe_take_inner(ref_a(), timeline(samples), "en", "bias", config, observer);
  }

  TakeDecodeConfig config;
  transcribe_progress::NoObserver none;
};

TEST_F(DecodePassTest, EmptySamplesNeverReachTheEngine) {
  EXPECT_EQ(m().transcribe_interactive_on(ref_a(), {}, {}, {}).value(), "");
  const auto timed = m().transcribe_timed_inner("a", {}, {}, {});
  EXPECT_EQ(timed->text, "");
  EXPECT_EQ(timed->kind, asr_engine::TimedKind::None);
  EXPECT_EQ(script->calls(), 0u);
  EXPECT_EQ(script->loads_started(), 0u);
}

// The application's limit: a take up to three minutes is one pass, longer ones go
// through windows, each with its own time-out.
TEST_F(DecodePassTest, TheApplicationsSinglePassLimitIsInclusive) {
  config = languages::dictation_decode_config();
  config.sample_rate = kRate;
  auto one = take(18000, none);  // exactly 180.0 s
  ASSERT_TRUE(one.has_value()) << one.error();
  EXPECT_FALSE(one->windowed);
  EXPECT_EQ(one->windows, 1u);
  EXPECT_EQ(script->calls(), 1u);
  EXPECT_EQ(script->call_log()[0].op, FakeCall::Op::Transcribe);

  auto windowed = take(18010, none);  // 180.1 s: boundaries at 0, 30, ... 150 and the end
  ASSERT_TRUE(windowed.has_value()) << windowed.error();
  EXPECT_TRUE(windowed->windowed);
  EXPECT_EQ(windowed->windows, 6u);
  EXPECT_EQ(script->calls(), 7u);

  // The longest take a recording keeps, half an hour, as windows too.
  auto longest = take(180000, none);
  ASSERT_TRUE(longest.has_value()) << longest.error();
  EXPECT_EQ(longest->windows, 60u);
}

TEST_F(DecodePassTest, LongTakeIsDecodedInWindowsAndMergedWithoutDuplicates) {
  RecordingObserver obs;
  auto r = take(59200, obs);  // 592 s
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(obs.planned_with, 20u);
  EXPECT_EQ(r->windows, 20u);
  EXPECT_TRUE(r->windowed);
  EXPECT_FALSE(r->degraded);
  EXPECT_FALSE(r->note.has_value());
  // Every second heard once, although each window also heard 2 s of lead-in.
  EXPECT_EQ(r->text, words_between(0, 592));

  const auto calls = script->call_log();
  ASSERT_EQ(calls.size(), 20u);
  EXPECT_EQ(calls[0].samples, 3000u);        // [0, 30]
  EXPECT_EQ(calls[1].samples, 3200u);        // [28, 60]
  EXPECT_EQ(calls.back().samples, 2400u);    // [568, 592]: the last window holds 22 s of content
  EXPECT_FLOAT_EQ(calls.back().first_sample, 568.0f);
  for (const auto& c : calls) {
    EXPECT_EQ(c.op, FakeCall::Op::Timed);
    EXPECT_EQ(c.language, "en");
    EXPECT_EQ(c.prompt, "bias");
  }
  EXPECT_EQ(whole_take_deadline(std::chrono::seconds(120), 20), std::chrono::seconds(2520));
  EXPECT_EQ(whole_take_deadline(std::chrono::milliseconds::max(), 20),
            std::chrono::milliseconds::max());
}

TEST_F(DecodePassTest, UserCancelDuringAWindowEndsTheTakeWithAnError) {
  script->set_responder([](const FakeCall&, std::span<const float> samples) {
    return window_at(samples, 58.0) ? FakeReply::hang() : FakeReply::ok_timed(words_heard(samples));
  });
  base::logging::ScopedCapture log;
  auto running = std::async(std::launch::async, [&] { return take(59200, none); });
  ASSERT_TRUE(script->wait_for_calls(3));  // the third window is decoding
  EXPECT_TRUE(m().cancel_in_flight_for_user());
  auto r = running.get();
  EXPECT_EQ(r.error(), kUserCancelled);
  EXPECT_EQ(script->calls(), 3u);  // nothing after the cancelled window
  EXPECT_TRUE(log.contains("dictation chunk 2 failed: transcription cancelled by the user"));
  EXPECT_TRUE(log.contains("dictation decode cancelled by the user at chunk 3 of 20"));

  // The flag stays until the next take starts recording.
  EXPECT_EQ(take(59200, none).error(), kUserCancelled);
  m().clear_user_cancel();
  script->set_responder([](const FakeCall&, std::span<const float> samples) {
    return FakeReply::ok_timed(words_heard(samples));
  });
  EXPECT_TRUE(take(59200, none).has_value());
}

TEST_F(DecodePassTest, CancelDuringTheLastWindowStillCancelsTheTake) {
  config.single_pass_max_seconds = 40;
  script->set_responder([](const FakeCall&, std::span<const float> samples) {
    return window_at(samples, 28.0) ? FakeReply::hang() : FakeReply::ok_timed(words_heard(samples));
  });
  auto running = std::async(std::launch::async, [&] { return take(5000, none); });  // 2 windows
  ASSERT_TRUE(script->wait_for_calls(2));
  EXPECT_TRUE(m().cancel_in_flight_for_user());
  EXPECT_EQ(running.get().error(), kUserCancelled);
}

TEST_F(DecodePassTest, ProgressSkipsAFailedWindow) {
  config.single_pass_max_seconds = 60;
  script->set_responder([](const FakeCall&, std::span<const float> samples) {
    return window_at(samples, 28.0) ? FakeReply::error("transcription failed: garbled")
                                    : FakeReply::ok_timed(words_heard(samples));
  });
  testkit::events::RecordingEmitter emitter;
  transcribe_progress::AppProgress sink(emitter);
  transcribe_progress::TakeProgress progress(sink);
  base::logging::ScopedCapture log;

  auto r = take(15000, progress);  // 150 s: five windows, the second fails
  ASSERT_TRUE(r.has_value()) << r.error();
  const auto events = emitter.named("transcribe_progress");
  ASSERT_EQ(events.size(), 4u);
  const int words[] = {30, 62, 94, 126};  // decoded text, lead-ins included
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(events[i], (nlohmann::json{{"chunk", i + 1}, {"of", 5}, {"words_so_far", words[i]}}));

  EXPECT_EQ(r->failed_windows, 1u);
  EXPECT_TRUE(r->degraded);
  EXPECT_EQ(r->note, "transcription failed: garbled");
  EXPECT_EQ(r->text, words_between(0, 30) + " " + words_between(60, 150));
  EXPECT_TRUE(log.contains("dictation chunk 1 failed: transcription failed: garbled"));
}

TEST_F(DecodePassTest, PrefixIsOfferedUntilTheFirstFailure) {
  config.single_pass_max_seconds = 60;
  RecordingObserver ok;
  ASSERT_TRUE(take(9000, ok).has_value());  // 90 s: three windows
  ASSERT_EQ(ok.prefixes.size(), 3u);
  EXPECT_EQ(ok.prefixes[0].index, 0u);
  EXPECT_EQ(ok.prefixes[0].end_sample, 3000u);
  EXPECT_EQ(ok.prefixes[0].text, words_between(0, 30));
  EXPECT_EQ(ok.prefixes[1].end_sample, 6000u);
  EXPECT_EQ(ok.prefixes[1].text, words_between(0, 60));
  EXPECT_EQ(ok.prefixes[2].text, words_between(0, 90));

  script->push(FakeReply::error("first window lost"));
  RecordingObserver failed_first;
  auto r = take(9000, failed_first);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(failed_first.prefix_asks, 0);  // never asked again, although later windows decode
  EXPECT_EQ(failed_first.chunks.size(), 2u);
  EXPECT_EQ(r->note, "first window lost");
}

TEST_F(DecodePassTest, AllWindowsFailingGivesTheFirstError) {
  config.single_pass_max_seconds = 60;
  script->set_responder([](const FakeCall&, std::span<const float> samples) {
    return FakeReply::error("failed at " + std::to_string(static_cast<int>(samples.front())));
  });
  EXPECT_EQ(take(9000, none).error(), "failed at 0");
}

TEST_F(DecodePassTest, DeadlineFailsTheRemainingWindows) {
  // Per-pass time-out 250 ms, three windows: the whole take may take 1 s. The first
  // window waits 1.1 s for its model to load, so the other two never start.
  make_manager({.decode_timeout = 250ms});
  config.single_pass_max_seconds = 60;
  script->hold_loads();
  auto running = std::async(std::launch::async, [&] { return take(9000, none); });
  ASSERT_TRUE(script->wait_for_loads_started(1));
  std::this_thread::sleep_for(1100ms);
  script->release_loads();
  auto r = running.get();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->text, words_between(0, 30));
  EXPECT_EQ(r->failed_windows, 2u);
  EXPECT_TRUE(r->degraded);
  EXPECT_EQ(r->note, "whole-take deadline exceeded before this window decoded");
  EXPECT_EQ(script->calls(), 1u);
}

// Two sides of a seam that share no words are no evidence of a duplicate: both are kept
// whole, and the take is not said to have failed anywhere.
TEST_F(DecodePassTest, SeamsWithoutTimingOrAnchorKeepBothSidesWhole) {
  config.single_pass_max_seconds = 60;
  script->set_responder([](const FakeCall&, std::span<const float> samples) {
    return FakeReply::ok("part" + std::to_string(static_cast<int>(samples.front())));
  });
  base::logging::ScopedCapture log;
  auto r = take(9000, none);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->text, "part0 part28 part58");
  EXPECT_EQ(r->note, std::nullopt);
  EXPECT_FALSE(r->degraded);
  EXPECT_EQ(r->failed_windows, 0u);
  EXPECT_TRUE(log.contains(
      "dictation seam dedupe had no evidence at 2 seam(s): no timestamps and no text anchor — both sides kept whole"));
}

TEST_F(DecodePassTest, InvalidChunkingIsRefusedBeforeAnyDecode) {
  config.single_pass_max_seconds = 60;
  config.chunking.overlap_seconds = 0;
  EXPECT_EQ(take(9000, none).error(),
            "overlap 0s must be positive and smaller than the shortest window (25s)");
  EXPECT_EQ(script->calls(), 0u);
}

// Speech in the timeline take: 4.6 s of it, then a pause of 0.4 s, every 5 s.
class PausesEveryFiveSeconds final : public audio::vad::ZuzezActivity {
 public:
  std::expected<std::vector<std::pair<double, double>>, std::string> voiced_spans(
      std::span<const float> samples) override {
    ++calls;
    std::vector<std::pair<double, double>> spans;
    if (samples.empty()) return spans;
    const double start = samples.front();
    for (double t = std::floor(start / 5.0) * 5.0; t < samples.back(); t += 5.0)
      spans.emplace_back(std::max(t, start) - start, std::min(t + 4.6, static_cast<double>(samples.back())) - start);
    return spans;
  }
  int calls = 0;
};

// The engine the model stands for: one that stops writing after so many seconds of
// speech, as a decoder with a fixed number of output positions does with quick speech.
constexpr const char* kCutOff =
    "transcription failed: output truncated before end-of-stream: run: decode reached the position cap (status 18)";
FakeReply cut_off_beyond(std::span<const float> samples, double seconds) {
  if (static_cast<double>(samples.size()) > seconds * kRate) return FakeReply::error(kCutOff);
  return FakeReply::ok_timed(words_heard(samples));
}

// A model stating 40 s gets passes of 30.8 s at most, cut in pauses; every window the
// engine cuts off is split at a pause until the pieces fit, and no word is lost.
TEST_F(DecodePassTest, PassesFitTheModelsLimitAndEveryCutOffWindowIsSplitUntilItsTextIsWhole) {
  config = languages::dictation_decode_config();
  config.sample_rate = kRate;
  PausesEveryFiveSeconds speech;
  config.speech = &speech;
  script->set_max_audio_seconds(40.0);
  script->set_responder([](const FakeCall&, std::span<const float> samples) { return cut_off_beyond(samples, 12.0); });
  testkit::events::RecordingEmitter emitter;
  transcribe_progress::AppProgress sink(emitter);
  transcribe_progress::TakeProgress progress(sink);
  base::logging::ScopedCapture log;

  auto r = take(12000, progress);  // two minutes
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->text, words_between(0, 120));
  EXPECT_TRUE(r->windowed);
  EXPECT_FALSE(r->degraded) << r->note.value_or("");
  EXPECT_EQ(r->failed_windows, 0u);
  EXPECT_EQ(speech.calls, 1);  // the take's speech is found once

  // Every pass is within the model's share, and every window longer than the engine
  // takes came back cut off and was split.
  const auto calls = script->call_log();
  std::size_t cut_off = 0;
  for (const auto& c : calls) {
    EXPECT_LE(c.samples, static_cast<std::size_t>(40.0 * kLimitShare * kRate));
    if (c.samples > 12u * kRate) ++cut_off;
  }
  const auto events = emitter.named("transcribe_progress");
  ASSERT_FALSE(events.empty());
  const auto planned = events.back().at("of").get<std::size_t>();
  EXPECT_GE(cut_off, planned);
  EXPECT_EQ(r->windows, calls.size() - cut_off);
  // The pill's window n of N: one event per planned window, whatever the splits.
  ASSERT_EQ(events.size(), planned);
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].at("chunk"), i + 1);
  // Windows and pieces start and end in the pauses (4.6 s into every 5 s, cut 50 ms
  // before speech resumes), with no lead-in into the piece before.
  for (const auto& c : calls) {
    const double start = c.first_sample;
    if (start > 0) EXPECT_NEAR(std::fmod(start, 5.0), 4.95, 0.02) << start;
  }
  EXPECT_TRUE(log.contains("came back cut off — split at"));
  EXPECT_TRUE(log.contains(fmt::format("dictation window {} of {} decoded", planned, planned)));
}

// A short take the engine still cuts off in one pass is decoded in pieces; a piece cut
// off below the split floor stays a failed piece and the take keeps the rest.
TEST_F(DecodePassTest, AOnePassTakeCutOffIsSplitAndAPieceAtTheFloorLeavesTheTakeDegraded) {
  config = languages::dictation_decode_config();
  config.sample_rate = kRate;
  PausesEveryFiveSeconds speech;
  config.speech = &speech;
  script->set_max_audio_seconds(48.5);
  script->set_responder([](const FakeCall& call, std::span<const float> samples) {
    if (call.op == FakeCall::Op::Transcribe) return FakeReply::error(kCutOff);
    return cut_off_beyond(samples, samples.front() >= 14.0 ? 0.0 : 12.0);  // the end never decodes
  });
  auto r = take(2500, none);  // 25 s: one pass by the model's limit
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(script->call_log()[0].op, FakeCall::Op::Transcribe);
  EXPECT_TRUE(r->windowed);
  EXPECT_TRUE(r->degraded);
  EXPECT_GE(r->failed_windows, 1u);
  EXPECT_EQ(r->note, kCutOff);
  EXPECT_TRUE(r->text.starts_with(words_between(0, 15))) << r->text;
}

}  // namespace
}  // namespace transcription::testing
