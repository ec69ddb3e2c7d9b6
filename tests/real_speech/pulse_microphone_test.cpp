// Dictation takes from a real sound server: a private PulseAudio server of the test's own
// whose default source is a virtual microphone playing recorded speech in real time, the
// capture installed as start-up installs it, and each take decoded by the published
// Moonshine tiny model. scripts/deps.sh fetches the model and the recording.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "audio/capture_setup.h"
#include "audio/capture_worker.h"
#include "platform/mic_state.h"
#include "audio/input_format.h"
#include "audio/record.h"
#include "audio/wav.h"
#include "base/logging.h"
#include "tests/real_speech/word_error_rate.h"
#include "tests/testkit/pulse_server.h"
#include "tests/testkit/testkit.h"
#include "transcribe.h"

namespace {

namespace fs = std::filesystem;
using testkit::eventually;

const fs::path kThirdParty = MURMEL_THIRD_PARTY_DIR;
const fs::path kModel = kThirdParty / "moonshine" / "moonshine-tiny.gguf";
const fs::path kJfk = kThirdParty / "speech" / "jfk.wav";
constexpr std::string_view kJfkText =
    "And so, my fellow Americans, ask not what your country can do for you, ask what you can do for your country.";

::testing::AssertionResult present(const fs::path& p) {
  if (fs::exists(p)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << p << " is missing: run scripts/deps.sh (it fetches the published model "
                                       << "and the recordings into third_party/ and converts the model)";
}

std::vector<float> silence(double seconds) { return std::vector<float>(static_cast<std::size_t>(seconds * 16000)); }

std::vector<float> joined(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The press→capture time a take's start logged.
std::optional<long> press_to_capture_ms(const base::logging::ScopedCapture& logs) {
  static const std::regex line(R"(capture armed: press→capture_start=(\d+)ms)");
  for (const auto& r : logs.records()) {
    std::smatch m;
    if (std::regex_search(r.message, m, line)) return std::stol(m[1]);
  }
  return std::nullopt;
}

class PulseMicrophone : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fs::exists(kModel)) return;
    if (transcribe_model_load_file(kModel.c_str(), nullptr, &model_) != TRANSCRIBE_OK) return;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 2;
    transcribe_session_init(model_, &sp, &session_);
  }
  static void TearDownTestSuite() {
    transcribe_session_free(session_);
    transcribe_model_free(model_);
    session_ = nullptr;
    model_ = nullptr;
  }

  void SetUp() override {
    if (!testkit::PulseServer::installed()) GTEST_SKIP() << "no PulseAudio server installed";
    ASSERT_TRUE(present(kModel));
    ASSERT_TRUE(present(kJfk));
    ASSERT_NE(session_, nullptr);
    auto jfk = audio::record::read_wav_16k_mono(kJfk);
    ASSERT_TRUE(jfk) << jfk.error();
    speech_ = joined({silence(0.3), *jfk, silence(0.6)});
    server_ = std::make_unique<testkit::PulseServer>();
    ASSERT_TRUE(server_->up()) << server_->log();
  }

  void TearDown() override {
    // The worker closes its stream while the server still runs, and the next test's
    // capture starts from nothing.
    audio::record::install_capture_service(nullptr);
    audio::input_format::set_notice_source(nullptr);
    audio::input_format::LAST_EVENT.store(0);
  }

  // The capture as start-up installs it: the sound server's default source, with the
  // server's notices behind the input-format watch.
  void start_capture() { audio::record::setup_capture(dir_.path(), false); }

  std::expected<audio::record::ActiveRecording, std::string> start_take() {
    return audio::record::start_recording(dir_ / "recordings", dir_ / "recovery", false,
                                          std::chrono::steady_clock::now());
  }

  // With `mic` the default source and the capture installed, the first take, whose
  // press→capture time is reported.
  std::optional<audio::record::ActiveRecording> first_take_on(const testkit::PipeSource& mic,
                                                              const base::logging::ScopedCapture& logs) {
    EXPECT_TRUE(mic.up()) << server_->log();
    EXPECT_TRUE(server_->set_default_source(mic.name()));
    start_capture();
    auto take = start_take();
    EXPECT_TRUE(take) << (take ? "" : take.error());
    if (!take) return std::nullopt;
    report_press_to_capture(logs);
    return std::move(*take);
  }

  static std::string decode(const std::vector<float>& pcm) {
    EXPECT_EQ(transcribe_run(session_, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr), TRANSCRIBE_OK);
    const char* text = transcribe_full_text(session_);
    return text != nullptr ? text : "";
  }

  static double word_error_rate(std::string_view reference, std::string_view text) {
    testkit::speech_test::WerTally tally;
    tally.add(reference, text);
    return tally.rate();
  }

  // Ends a take and gives its finished 16 kHz samples and whether its device errored.
  std::pair<std::vector<float>, bool> finish(audio::record::ActiveRecording rec) {
    auto ended = audio::record::end_capture(std::move(rec));
    EXPECT_TRUE(ended) << (ended ? "" : ended.error());
    if (!ended) return {};
    const bool errored = ended->audio.device_errored;
    auto result = audio::record::finish_recording(std::move(*ended), nullptr);
    EXPECT_TRUE(result) << (result ? "" : result.error());
    if (!result) return {{}, errored};
    EXPECT_EQ(result->device_errored, errored);
    return {std::move(result->samples), errored};
  }

  static void report_press_to_capture(const base::logging::ScopedCapture& logs) {
    const auto ms = press_to_capture_ms(logs);
    ASSERT_TRUE(ms) << "no capture armed line";
    std::printf("  press→capture_start=%ldms\n", *ms);
    ::testing::Test::RecordProperty("press_to_capture_ms", static_cast<int>(*ms));
  }

  static inline transcribe_model* model_ = nullptr;
  static inline transcribe_session* session_ = nullptr;
  testkit::TempDir dir_;
  std::vector<float> speech_;
  std::unique_ptr<testkit::PulseServer> server_;
};

TEST_F(PulseMicrophone, ATakeRecordsTheSpeechOfTheDefaultSourceAndItDecodes) {
  testkit::PipeSource mic(*server_, "desk_mic");
  base::logging::ScopedCapture logs;
  auto take = first_take_on(mic, logs);
  ASSERT_TRUE(take);
  EXPECT_TRUE(logs.contains("mic device=desk_mic format=f32 rate=16000 ch=1 cached_config=false"));
  mic.play(speech_);
  ASSERT_TRUE(eventually([&] { return mic.done(); }, 60));
  auto [samples, errored] = finish(std::move(*take));
  EXPECT_FALSE(errored);
  // The whole sentence and little else: about the 11.9 s played.
  EXPECT_NEAR(static_cast<double>(samples.size()) / 16000.0, 11.9, 1.5);
  const std::string text = decode(samples);
  std::printf("  heard: %s\n", text.c_str());
  EXPECT_LE(word_error_rate(kJfkText, text), 0.1) << text;
}

// The user picks another microphone in the middle of a take: the worker hears of it from
// the server, writes the device-change marker into the take's journal, reopens on the
// new source in its own format, and the take goes on there to the end of the sentence.
TEST_F(PulseMicrophone, TheDefaultSourceChangedMidTakeGivesTheMarkerAndTheTakeGoesOnFromTheNewSource) {
  testkit::PipeSource desk(*server_, "desk_mic", 16000, 1);
  testkit::PipeSource headset(*server_, "headset", 48000, 2);
  ASSERT_TRUE(headset.up()) << server_->log();
  base::logging::ScopedCapture logs;
  auto take = first_take_on(desk, logs);
  ASSERT_TRUE(take);
  // Both play the sentence in step; the take hears the desk first, then the headset.
  desk.play(speech_);
  headset.play(speech_);
  ASSERT_TRUE(eventually([&] { return desk.played_seconds() >= 1.5; }, 30));
  ASSERT_TRUE(server_->set_default_source("headset"));
  ASSERT_TRUE(eventually([&] { return logs.contains("capture continues on headset at 48000Hz/2ch (armed=true)"); }, 30))
      << "no reopen on the new default source";
  // From here on only the headset speaks.
  desk.hush();
  const double switched_at = headset.played_seconds();
  EXPECT_LT(switched_at, 9.0) << "the change was seen too late to show the take going on";

  // The marker line, in the take's journal while the take runs.
  const fs::path recovery = dir_ / "recovery";
  std::string markers;
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : fs::directory_iterator(recovery))
      if (e.path().string().ends_with(".markers.jsonl")) markers = testkit::read_text(e.path());
    return !markers.empty();
  }));
  const auto marker = nlohmann::json::parse(markers.substr(0, markers.find('\n')));
  EXPECT_EQ(marker["kind"], "device_change");
  EXPECT_EQ(marker["from_device"], "desk_mic");
  EXPECT_EQ(marker["to_device"], "headset");
  EXPECT_EQ(marker["from_sample_rate"], 16000);
  EXPECT_EQ(marker["from_channels"], 1);
  EXPECT_EQ(marker["to_sample_rate"], 48000);
  EXPECT_EQ(marker["to_channels"], 2);
  EXPECT_EQ(marker["segment_index"], 1);
  EXPECT_GT(marker["output_sample_index"].get<std::uint64_t>(), 16000u);
  EXPECT_TRUE(marker["source"] == "default_input_device" || marker["source"] == "stream_format") << marker;
  EXPECT_TRUE(logs.contains("MV92 input format changed mid-capture: 16000Hz/1ch → 48000Hz/2ch"));

  ASSERT_TRUE(eventually([&] { return headset.done(); }, 60));
  auto [samples, errored] = finish(std::move(*take));
  EXPECT_FALSE(errored);
  EXPECT_NEAR(static_cast<double>(samples.size()) / 16000.0, 11.9, 1.5);
  const std::string text = decode(samples);
  std::printf("  switched at %.1f s; heard: %s\n", switched_at, text.c_str());
  EXPECT_LE(word_error_rate(kJfkText, text), 0.15) << text;
  EXPECT_TRUE(testkit::speech_test::normalise(text).ends_with("for your country")) << text;
}

// The microphone unplugged mid-take: the stream reports the device error, the take ends
// with what it had heard and says its device failed, and once a microphone is there
// again the next take opens it afresh.
TEST_F(PulseMicrophone, TheSourceRemovedMidTakeKeepsWhatWasHeardFlaggedAndTheNextTakeReopens) {
  testkit::PipeSource desk(*server_, "desk_mic");
  base::logging::ScopedCapture logs;
  auto take = first_take_on(desk, logs);
  ASSERT_TRUE(take);
  desk.play(speech_);
  // "And so, my fellow Americans," has been said by 4 s.
  ASSERT_TRUE(eventually([&] { return desk.played_seconds() >= 4.5; }, 30));
  ASSERT_TRUE(desk.remove());
  ASSERT_TRUE(eventually([&] { return logs.contains("mic stream error: the sound server ended the input stream"); },
                         30));
  auto [kept, errored] = finish(std::move(*take));
  EXPECT_TRUE(errored);
  EXPECT_TRUE(logs.contains("capture device errored mid-take — keeping the"));
  EXPECT_GT(static_cast<double>(kept.size()) / 16000.0, 3.5);
  const std::string first = testkit::speech_test::normalise(decode(kept));
  std::printf("  kept: %s\n", first.c_str());
  EXPECT_TRUE(first.starts_with("and so my fellow american")) << first;

  // Another microphone: the next take opens it and hears the whole sentence.
  testkit::PipeSource headset(*server_, "headset");
  ASSERT_TRUE(headset.up());
  ASSERT_TRUE(server_->set_default_source("headset"));
  auto again = start_take();
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(logs.contains("mic device=headset format=f32 rate=16000 ch=1"));
  headset.play(speech_);
  ASSERT_TRUE(eventually([&] { return headset.done(); }, 60));
  auto [samples, errored_again] = finish(std::move(*again));
  EXPECT_FALSE(errored_again);
  const std::string text = decode(samples);
  EXPECT_LE(word_error_rate(kJfkText, text), 0.1) << text;
}

// With no sound server at all the take does not start, and says that no sound server
// answers: no microphone setting would help.
TEST_F(PulseMicrophone, WithoutASoundServerTheTakeFailsSayingNoSoundServerAnswers) {
  const fs::path nowhere = dir_ / "no-server";
  testkit::ScopedEnv env("PULSE_SERVER", ("unix:" + nowhere.string()).c_str());
  start_capture();
  auto take = start_take();
  ASSERT_FALSE(take);
  EXPECT_EQ(take.error(), platform::mic_state_hint(platform::MicState::NoServer, "Murmel"));
}

}  // namespace
