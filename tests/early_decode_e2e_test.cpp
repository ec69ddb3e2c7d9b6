// A long take is decoded while it is still being spoken: through the take path, on a
// scripted microphone playing recorded speech, with the warm voice detector judging the
// take's noise-suppressed stream as the program has it. A scripted engine that states a
// short limit of its own makes a take of eleven seconds a long one (windows of about
// three and a half seconds) and records when each pass arrives: before the key came up
// or after.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/vad.h"
#include "audio/wav.h"
#include "base/logging.h"
#include "dictation/take_controls.h"
#include "dictation/take_rig.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dictation::take::testing::FakeMic;
using dictation::take::testing::TakeRig;
using testkit::eventually;
using transcription::FakeCall;
using transcription::FakeReply;

const fs::path kThirdParty = MURMEL_THIRD_PARTY_DIR;

struct Arrival {
  FakeCall::Op op;
  std::size_t samples;
  bool before_release;
};

// What the scripted engine was asked, and when.
struct Arrivals {
  std::mutex mu;
  std::vector<Arrival> all;
  std::atomic<bool> released{false};

  void add(const FakeCall& call) {
    std::lock_guard lock(mu);
    all.push_back({call.op, call.samples, !released.load()});
  }
  std::vector<Arrival> get() {
    std::lock_guard lock(mu);
    return all;
  }
  std::size_t windows(bool before_release) {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const Arrival& a) {
      return a.op == FakeCall::Op::Timed && a.before_release == before_release;
    }));
  }
};

// A word every half second of the window, placed in time, so windows merge on their
// timestamps; no two words alike, or the take would read as a repetition loop.
FakeReply words_for(const FakeCall& call) {
  static std::atomic<int> next{0};
  transcription::asr_engine::TimedTranscript t;
  t.kind = transcription::asr_engine::TimedKind::Word;
  const double seconds = static_cast<double>(call.samples) / 16000.0;
  for (double at = 0.0; at + 0.5 <= seconds; at += 0.5) {
    const std::string word = "w" + std::to_string(next++);
    t.words.push_back({at, at + 0.4, word});
    t.text += (t.text.empty() ? "" : " ") + word;
  }
  return FakeReply::ok_timed(std::move(t));
}

base::AppSettings denoised() {
  auto s = TakeRig::quiet_settings();
  s.denoise = true;  // the default: the stream is suppressed and judged as it records
  return s;
}

class EarlyDecodeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto jfk = audio::record::read_wav_16k_mono(kThirdParty / "speech" / "jfk.wav");
    ASSERT_TRUE(jfk) << jfk.error();
    script_ = std::vector<float>(8000, 0.0f);
    script_.insert(script_.end(), jfk->begin(), jfk->end());
    auto vad = audio::vad::WarmVad::load(kThirdParty / "onnxruntime" / "silero_vad_v4.onnx");
    ASSERT_TRUE(vad) << vad.error();
    rig_.state->warm_vad.set(*vad);
    rig_.script->set_max_audio_seconds(6.0);
  }

  // Starts the take and waits until the microphone has played the speech and `pause`
  // of silence after it.
  void speak_and_pause(std::chrono::milliseconds pause) {
    dictation::take::start_recording(rig_.app(), rig_.state);
    ASSERT_TRUE(rig_.state->is_recording.get());
    const double heard = static_cast<double>(script_.size()) / 16000.0 + static_cast<double>(pause.count()) / 1000.0;
    ASSERT_TRUE(rig_.wait_heard(heard, 60)) << "the take never heard the whole speech";
  }

  TakeRig rig_{denoised()};
  std::vector<float> script_;
  Arrivals arrivals_;
};

TEST_F(EarlyDecodeE2E, WindowsOfALongTakeAreDecodedBeforeRelease) {
  rig_.script->set_responder([this](const FakeCall& call, std::span<const float>) {
    arrivals_.add(call);
    return call.op == FakeCall::Op::Timed ? words_for(call) : FakeReply::ok("one pass");
  });
  FakeMic mic(script_);
  base::logging::ScopedCapture logs;
  ASSERT_NO_FATAL_FAILURE(speak_and_pause(1500ms));
  // The speaker pauses: once the engine has been quiet for a second, nothing is left to
  // decide before the key comes up.
  std::size_t seen = 0;
  ASSERT_TRUE(eventually(
      [&] {
        std::this_thread::sleep_for(1s);
        const std::size_t now = arrivals_.get().size();
        const bool quiet = now > 0 && now == seen;
        seen = now;
        return quiet;
      },
      60));
  arrivals_.released = true;
  dictation::take::stop_and_transcribe(rig_.app(), rig_.state);
  ASSERT_TRUE(rig_.wait_idle(60s));

  const auto delivered = rig_.delivery->delivered();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_NE(delivered[0].find("w"), std::string::npos) << delivered[0];
  // Several windows reached the engine while the take was spoken; after the key came up
  // at most the last one did.
  EXPECT_GE(arrivals_.windows(true), 2u);
  EXPECT_LE(arrivals_.windows(false), 1u);
  bool windowed = false, taken = false;
  for (const auto& r : logs.records()) {
    windowed = windowed || r.message.starts_with("dictation decoded in ");
    taken = taken || r.message.find("were decoded while it was spoken") != std::string::npos;
  }
  EXPECT_TRUE(windowed) << "the take was not decoded in windows";
  EXPECT_TRUE(taken) << "the take's decode decoded every window again";
}

TEST_F(EarlyDecodeE2E, CancelWhileAWindowDecodesEndsTheTakeWithNothingPastedAndTheEngineBack) {
  std::atomic<int> windows{0};
  rig_.script->set_responder([&](const FakeCall& call, std::span<const float>) {
    arrivals_.add(call);
    if (call.op == FakeCall::Op::Timed && ++windows == 1) return FakeReply::hang();
    return call.op == FakeCall::Op::Timed ? words_for(call) : FakeReply::ok("one pass");
  });
  FakeMic mic(script_);
  dictation::take::start_recording(rig_.app(), rig_.state);
  ASSERT_TRUE(rig_.state->is_recording.get());
  // The first window hangs in the engine while the take goes on.
  ASSERT_TRUE(eventually([&] { return windows.load() >= 1; }, 60));
  ASSERT_TRUE(rig_.state->is_recording.get()) << "the take ended before its first window settled";
  EXPECT_TRUE(dictation::take::cancel_take(rig_.app(), rig_.state));
  ASSERT_TRUE(rig_.wait_idle(30s)) << "a take thread outlived the cancelled take";
  EXPECT_TRUE(rig_.delivery->delivered().empty());
  EXPECT_EQ(windows.load(), 1) << "a window was decoded after the cancel";
  EXPECT_TRUE(eventually([&] { return rig_.manager->is_loaded(); }, 10)) << "the engine was not handed back";
}

// Released in its first words, before any pause: nothing could be decoded early, and the
// take is decoded after the key came up, as ever.
TEST_F(EarlyDecodeE2E, ATakeReleasedBeforeItsFirstPauseIsDecodedAfterTheKeyComesUp) {
  rig_.script->set_responder([this](const FakeCall& call, std::span<const float>) {
    arrivals_.add(call);
    return FakeReply::ok("and so my fellow");
  });
  FakeMic mic(script_);
  dictation::take::start_recording(rig_.app(), rig_.state);
  ASSERT_TRUE(rig_.state->is_recording.get());
  // Half a second of silence, then "And so my fellow Americans" without a pause.
  ASSERT_TRUE(rig_.wait_heard(1.6, 60));
  arrivals_.released = true;
  dictation::take::stop_and_transcribe(rig_.app(), rig_.state);
  ASSERT_TRUE(rig_.wait_idle(60s));
  ASSERT_EQ(rig_.delivery->delivered().size(), 1u);
  const auto all = arrivals_.get();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].op, FakeCall::Op::Transcribe);
  EXPECT_FALSE(all[0].before_release);
}

}  // namespace
