#include "audio/capture_worker.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>

#include "audio/audio_testutil.h"
#include "audio/meeting_slot.h"
#include "base/logging.h"
#include "platform/fake_audio_input.h"
#include "tests/testkit/testkit.h"

namespace audio::record {
namespace {

namespace fs = std::filesystem;
using platform::audio_in::FakeAudioInput;
using platform::audio_in::InputConfig;
using platform::audio_in::SampleFormat;
using testing_helpers::sine;
using testing_helpers::wait_until;
using namespace std::chrono_literals;

// Worker time that tests move forward by hand; the worker's tick is 10 ms of real time.
struct FakeClock {
  std::shared_ptr<std::atomic<std::int64_t>> offset_ms = std::make_shared<std::atomic<std::int64_t>>(0);
  void advance(std::chrono::milliseconds d) { offset_ms->fetch_add(d.count()); }
  std::function<std::chrono::steady_clock::time_point()> fn() const {
    return [o = offset_ms] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(o->load()); };
  }
};

InputConfig config(std::uint32_t rate, std::uint16_t channels, SampleFormat f = SampleFormat::F32) {
  return InputConfig{rate, channels, f, 0, 0};
}

struct Rig {
  std::shared_ptr<FakeAudioInput> input = std::make_shared<FakeAudioInput>();
  FakeClock clock;
  std::unique_ptr<CaptureService> service;

  explicit Rig(InputConfig first = config(48000, 1)) {
    input->add_device({"Mic A", first, {}, {}, {}, {}});
    CaptureEnv env{input};
    env.now = clock.fn();
    env.tick = 10ms;
    service = std::make_unique<CaptureService>(env);
  }
  ~Rig() {
    service.reset();
    input_format::LAST_EVENT.store(0);
  }
};

TEST(CaptureWorker, SecondArmAfterStopReusesTheWarmStream) {
  base::logging::ScopedCapture logs;
  Rig rig;
  ASSERT_TRUE(rig.service->arm(std::nullopt, std::nullopt));
  auto tone = sine(48000, 1, 4800, 440, 0.5);
  ASSERT_TRUE(rig.input->deliver(tone));
  auto first = rig.service->stop();
  ASSERT_TRUE(first) << first.error();
  EXPECT_NEAR(static_cast<double>(first->samples.size()), 1600, 40);
  EXPECT_EQ(first->sample_rate, 48000u);

  rig.clock.advance(1s);
  ASSERT_TRUE(rig.service->arm(std::nullopt, std::nullopt));
  ASSERT_TRUE(rig.input->deliver(tone));
  auto second = rig.service->stop();
  ASSERT_TRUE(second);
  EXPECT_NEAR(static_cast<double>(second->samples.size()), 1600, 40);
  EXPECT_EQ(rig.input->streams_built(), 1);
  EXPECT_EQ(rig.input->config_queries(), 1);
}

// The key press opens the stream before the take is known; the take armed later starts
// at the press and has what was spoken in between. A take armed without a press starts
// at its arm.
TEST(CaptureWorker, AKeyPressOpensTheStreamAndTheTakeStartsAtThePress) {
  Rig rig;
  ASSERT_TRUE(rig.service->dispatch(OpenCmd{}));
  ASSERT_TRUE(testing_helpers::wait_until([&] { return rig.input->streams_playing() == 1; }));
  const auto pressed = std::chrono::steady_clock::now() - 200ms;
  auto tone = sine(48000, 1, 4800, 440, 0.5);
  ASSERT_TRUE(rig.input->deliver(tone));  // spoken after the press, before the arm
  ASSERT_TRUE(rig.service->arm(std::nullopt, std::nullopt, 3s, pressed));
  ASSERT_TRUE(rig.input->deliver(tone));
  auto from_press = rig.service->stop();
  ASSERT_TRUE(from_press) << from_press.error();
  EXPECT_NEAR(static_cast<double>(from_press->samples.size()), 3200, 40);

  ASSERT_TRUE(rig.input->deliver(tone));  // before this arm: not part of the take
  ASSERT_TRUE(rig.service->arm(std::nullopt, std::nullopt));
  ASSERT_TRUE(rig.input->deliver(tone));
  auto from_arm = rig.service->stop();
  ASSERT_TRUE(from_arm);
  EXPECT_NEAR(static_cast<double>(from_arm->samples.size()), 1600, 40);
  EXPECT_EQ(rig.input->streams_built(), 1);
}

// A stop waits until the consumer has handed on what it took from the ring, not just
// until the ring is empty: a block the consumer holds is not in the take yet, and a stop
// that read the take then would lose it.
TEST(CaptureWorker, DrainWaitsForTheBlockTheConsumerHolds) {
  LiveStream live;
  live.capture = std::make_shared<RtCapture>(48000, 1);
  live.dsp = std::make_shared<SharedDsp>(48000, 1);
  auto window = std::make_shared<TakeWindow>();
  window->start = 0;
  std::atomic<std::uint32_t> level{0};
  Consumer consumer(live.capture, live.dsp, window, level);
  auto tone = sine(48000, 1, 4800, 440, 0.5);
  rt_capture_callback_f32(*live.capture, tone.data(), tone.size(), 0);

  // The consumer takes the block and then waits for the take's lock, held here.
  std::unique_lock hold(live.dsp->mu);
  std::thread worker([&] { consumer.step(); });
  ASSERT_TRUE(wait_until([&] { return live.capture->samples.occupancy() == 0; }, 10s));
  {
    base::logging::ScopedCapture logs;
    live.drain_consumer(50ms);
    EXPECT_TRUE(logs.contains("capture consumer did not drain within"));
  }
  hold.unlock();
  worker.join();

  base::logging::ScopedCapture logs;
  live.drain_consumer(10s);
  EXPECT_FALSE(logs.contains("did not drain"));
  EXPECT_NEAR(static_cast<double>(live.output_samples()), 1600, 40);
}

TEST(CaptureWorker, SecondOpenOnTheSameNamedDeviceUsesTheCachedConfiguration) {
  base::logging::ScopedCapture logs;
  auto input = std::make_shared<FakeAudioInput>();
  input->add_device({"Mic A", config(48000, 1), {}, {}, {}, {}});
  std::optional<CachedInputConfig> cache;
  {
    auto a = open_stream_into(*input, cache);
    ASSERT_TRUE(a) << a.error();
  }
  auto b = open_stream_into(*input, cache);
  ASSERT_TRUE(b);
  EXPECT_EQ(input->config_queries(), 1);
  EXPECT_TRUE(logs.contains("mic device=Mic A format=f32 rate=48000 ch=1 cached_config=false"));
  EXPECT_TRUE(logs.contains("mic device=Mic A format=f32 rate=48000 ch=1 cached_config=true"));

  // A device without a name is never cached.
  input->add_device({"", config(16000, 1), {}, {}, {}, {}});
  input->set_default("");
  b->reset();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(open_stream_into(*input, cache));
  EXPECT_EQ(input->config_queries(), 3);
  EXPECT_FALSE(cache);
}

TEST(CaptureWorker, OpeningFailuresGiveTheirTexts) {
  struct Case {
    platform::audio_in::FakeDeviceSpec device;
    bool no_default;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"Pro 24", config(48000, 2, SampleFormat::I24), {}, {}, {}, {}},
       false,
       "Unsupported sample format i24. Try a different input device."},
      {{"Cheap 8", config(8000, 1, SampleFormat::I8), {}, {}, {}, {}},
       false,
       "Unsupported sample format i8. Try a different input device."},
      {{"Gone", config(48000, 1), "device unplugged", {}, {}, {}},
       false,
       "Mic config failed (device unplugged). Check the microphone's input in your desktop's Sound settings."},
      {{"Busy", config(48000, 1), {}, "device busy", {}, {}}, false, "mic stream: device busy"},
      {{"Denied", config(48000, 1), {}, {}, "access denied", {}},
       false,
       "The microphone did not start (access denied). Check the microphone's input in your desktop's Sound settings "
       "(or in pavucontrol), then try again."},
      {{"None", config(48000, 1), {}, {}, {}, {}},
       true,
       "No microphone found. Plug one in, or choose one as the input in your desktop's Sound settings (or in "
       "pavucontrol), then click Dictate again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device.name);
    auto input = std::make_shared<FakeAudioInput>();
    input->add_device(c.device);
    if (c.no_default) input->set_default(std::nullopt);
    CaptureService service(CaptureEnv{input});
    auto armed = service.arm(std::nullopt, std::nullopt);
    ASSERT_FALSE(armed);
    EXPECT_EQ(armed.error(), c.text);
    auto held = service.hold_stream_for_meeting();
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error(), c.text);
    EXPECT_EQ(input->streams_playing(), 0);
  }
}

TEST(CaptureWorker, StopWithoutAStreamSaysNoSamplesWereCaptured) {
  Rig rig;
  auto r = rig.service->stop();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No samples captured. Check the microphone's input in your desktop's Sound settings.");
  EXPECT_EQ(rig.input->streams_built(), 0);
}

// An input whose default-device query waits for the test, so the worker is busy.
class GatedInput final : public platform::audio_in::AudioInput {
 public:
  explicit GatedInput(std::shared_ptr<FakeAudioInput> inner) : inner_(std::move(inner)) {}
  void close_gate() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void open_gate() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  int waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  std::optional<platform::audio_in::Device> default_device() override {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.wait(lock, [&] { return open_; });
    --waiting_;
    return inner_->default_device();
  }
  std::expected<InputConfig, std::string> default_config(const platform::audio_in::Device& d) override {
    return inner_->default_config(d);
  }
  std::expected<std::unique_ptr<platform::audio_in::InputStream>, std::string> build(
      const platform::audio_in::Device& d, const InputConfig& c, platform::audio_in::StreamCallbacks cb) override {
    return inner_->build(d, c, std::move(cb));
  }

 private:
  std::shared_ptr<FakeAudioInput> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int waiting_ = 0;
};

TEST(CaptureWorker, UnansweredHoldGivesTheNoMicrophoneTextAfterThreeSeconds) {
  auto fake = std::make_shared<FakeAudioInput>();
  fake->add_device({"Mic A", config(48000, 1), {}, {}, {}, {}});
  auto gated = std::make_shared<GatedInput>(fake);
  gated->close_gate();
  CaptureService service(CaptureEnv{gated});
  auto started = std::chrono::steady_clock::now();
  auto held = service.hold_stream_for_meeting();
  auto waited = std::chrono::steady_clock::now() - started;
  gated->open_gate();
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(),
            "No microphone found. Plug one in, or choose one as the input in your desktop's Sound settings (or in "
            "pavucontrol), then click Dictate again.");
  EXPECT_GE(waited, 3s);
}

TEST(CaptureWorker, StopAnsweredTooLateKeepsTheJournalAndSpillForRecovery) {
  base::logging::ScopedCapture logs;
  testkit::TempDir dir;
  auto fake = std::make_shared<FakeAudioInput>();
  fake->add_device({"Mic A", config(16000, 1), {}, {}, {}, {}});
  auto gated = std::make_shared<GatedInput>(fake);
  CaptureEnv env{gated};
  env.tick = 10ms;
  CaptureService service(env);
  fs::path recovery = dir / "recovery";
  auto journal = CaptureJournal::open(recovery, recovery / "j1.spill.pcm", recovery / "j1.in_progress.json");
  ASSERT_TRUE(journal);
  auto spill = SpillWriter::open(dir / "recordings" / "t1.wav", recovery);
  ASSERT_TRUE(spill);
  ASSERT_TRUE(service.arm(std::move(*journal), std::move(*spill)));
  ASSERT_TRUE(fake->deliver(sine(16000, 1, 32000, 440, 0.5)));

  // The worker gets stuck in a watchdog probe while the Stop waits behind it.
  gated->close_gate();
  input_format::LAST_EVENT.store(input_format::event_code(platform::sysout::InputEvent::StreamFormat));
  ASSERT_TRUE(wait_until([&] { return gated->waiting() == 1; }));
  auto stopped = service.stop(100ms);
  ASSERT_FALSE(stopped);
  gated->open_gate();

  ASSERT_TRUE(wait_until([&] { return logs.contains("answered too late"); }));
  EXPECT_TRUE(fs::exists(recovery / "j1.in_progress.json"));
  EXPECT_TRUE(fs::exists(recovery / "j1.spill.pcm"));
  EXPECT_TRUE(fs::exists(recovery / "t1.capture.wav") || fs::exists(recovery / "t1.wav"))
      << "spill file not kept beside the journal";
}

TEST(CaptureWorker, ClosesAMinuteAfterTheLastUseButNeverWhileHeld) {
  base::logging::ScopedCapture logs;
  Rig rig;
  ASSERT_TRUE(rig.service->hold_stream_for_meeting());
  ASSERT_TRUE(rig.service->arm(std::nullopt, std::nullopt));
  ASSERT_TRUE(rig.service->stop());
  rig.clock.advance(10min);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.input->streams_playing(), 1) << "a held stream was closed";

  ASSERT_TRUE(rig.service->dispatch(ReleaseCmd{}));
  std::this_thread::sleep_for(100ms);  // Release has no reply: let the worker take it first
  rig.clock.advance(59s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.input->streams_playing(), 1) << "closed before a minute had passed";
  rig.clock.advance(2s);
  ASSERT_TRUE(wait_until([&] { return logs.contains("capture stream closed after 60s idle (mic indicator off)"); }));
  EXPECT_EQ(rig.input->streams_playing(), 0);

  // The next take opens afresh.
  ASSERT_TRUE(rig.service->arm(std::nullopt, std::nullopt));
  EXPECT_EQ(rig.input->streams_built(), 2);
}

TEST(CaptureWorker, ArmWhileCapturingDropsTheOrphanedTake) {
  base::logging::ScopedCapture logs;
  Rig rig;
  ASSERT_TRUE(rig.service->arm(std::nullopt, std::nullopt));
  ASSERT_TRUE(rig.input->deliver(sine(48000, 1, 48000, 440, 0.5)));
  ASSERT_TRUE(rig.service->arm(std::nullopt, std::nullopt));
  ASSERT_TRUE(rig.input->deliver(sine(48000, 1, 4800, 440, 0.5)));
  auto r = rig.service->stop();
  ASSERT_TRUE(r);
  EXPECT_TRUE(logs.contains("arm while already capturing — dropping the orphaned take"));
  EXPECT_LT(r->samples.size(), 2000u);
}

TEST(CaptureWorker, DeviceErrorMidTakeKeepsTheTakeAndTheNextArmReopensCold) {
  base::logging::ScopedCapture logs;
  Rig rig;
  ASSERT_TRUE(rig.service->arm(std::nullopt, std::nullopt));
  ASSERT_TRUE(rig.input->deliver(sine(48000, 1, 4800, 440, 0.5)));
  rig.input->inject_error("device vanished");
  auto r = rig.service->stop();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->device_errored);
  EXPECT_FALSE(r->samples.empty());
  EXPECT_TRUE(logs.contains("capture device errored mid-take — keeping the"));
  ASSERT_TRUE(rig.service->arm(std::nullopt, std::nullopt));
  EXPECT_TRUE(logs.contains("capture stream reported a device error — reopening cold"));
  EXPECT_EQ(rig.input->streams_built(), 2);
  EXPECT_EQ(rig.input->config_queries(), 2);
}

// Counts the 16 kHz samples of the longest run of near-silence inside `v`.
std::size_t longest_quiet_run(const std::vector<float>& v, std::size_t from, std::size_t to) {
  std::size_t best = 0, run = 0;
  for (std::size_t i = from; i < to && i < v.size(); ++i) {
    run = std::fabs(v[i]) < 1e-3f ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

TEST(CaptureWorker, FormatChangeMidTakeWritesOneMarkerAndLeavesNoGap) {
  base::logging::ScopedCapture logs;
  testkit::TempDir dir;
  Rig rig;
  rig.input->add_device({"Headset B", config(44100, 2), {}, {}, {}, {}});
  fs::path recovery = dir / "recovery";
  auto journal = CaptureJournal::open(recovery, recovery / "j1.spill.pcm", recovery / "j1.in_progress.json");
  ASSERT_TRUE(journal);
  ASSERT_TRUE(rig.service->arm(std::move(*journal), std::nullopt));
  ASSERT_TRUE(rig.input->deliver(sine(48000, 1, 48000, 440, 0.5)));
  // The device hands over its second at once where a real one trickles it in, so the
  // change is made only once the consumer has turned that second into output: the
  // journal's spill (16-bit samples) holds it.
  ASSERT_TRUE(wait_until([&] {
    std::error_code ec;
    const auto bytes = fs::file_size(recovery / "j1.spill.pcm", ec);
    return !ec && bytes >= (16000 - 64) * sizeof(std::int16_t);
  }));

  rig.input->set_default("Headset B");
  input_format::LAST_EVENT.store(input_format::event_code(platform::sysout::InputEvent::DefaultInputDevice));
  ASSERT_TRUE(wait_until([&] { return logs.contains("capture continues on Headset B at 44100Hz/2ch (armed=true)"); }));
  // The tone goes on at the new rate, in phase with where it stopped.
  ASSERT_TRUE(rig.input->deliver(sine(44100, 2, 44100, 440, 0.5, 44100)));
  auto r = rig.service->stop();
  ASSERT_TRUE(r);

  EXPECT_TRUE(logs.contains(
      "MV92 watchdog: input format changed (Mic A 48000Hz/1ch → Headset B 44100Hz/2ch, source=default_input_device) "
      "— segment 1 opens at output sample "));
  EXPECT_TRUE(logs.contains("new resample ratio 2.7563"));
  EXPECT_NEAR(static_cast<double>(r->samples.size()), 32000, 64);
  EXPECT_EQ(r->sample_rate, 44100u);
  // Nothing silent where the streams meet (the high-pass settles within the first 0.1 s).
  EXPECT_LT(longest_quiet_run(r->samples, 1600, r->samples.size() - 200), 4u);

  ASSERT_TRUE(r->journal);
  std::vector<std::string> lines;
  ASSERT_TRUE(wait_until([&] {
    lines.clear();
    std::ifstream f(r->journal->markers_path());
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    return !lines.empty();
  }));
  ASSERT_EQ(lines.size(), 1u);
  std::regex shape(
      R"(\{"from_channels":1,"from_device":"Mic A","from_sample_rate":48000,"host_time":[0-9]+,"kind":"device_change",)"
      R"("output_sample_index":[0-9]+,"segment_index":1,"source":"default_input_device","to_channels":2,)"
      R"("to_device":"Headset B","to_sample_rate":44100,"version":1\})");
  EXPECT_TRUE(std::regex_match(lines[0], shape)) << lines[0];
  auto index = nlohmann::json::parse(lines[0])["output_sample_index"].get<std::uint64_t>();
  EXPECT_NEAR(static_cast<double>(index), 16000, 64);
}

TEST(CaptureWorker, FormatChangeBetweenTakesReopensWithoutAMarker) {
  base::logging::ScopedCapture logs;
  Rig rig;
  ASSERT_TRUE(rig.service->arm(std::nullopt, std::nullopt));
  ASSERT_TRUE(rig.service->stop());
  rig.input->set_config("Mic A", config(24000, 1));
  input_format::LAST_EVENT.store(input_format::event_code(platform::sysout::InputEvent::NominalSampleRate));
  ASSERT_TRUE(wait_until([&] { return logs.contains("capture continues on Mic A at 24000Hz/1ch (armed=false)"); }));
  EXPECT_TRUE(logs.contains("(Mic A 48000Hz/1ch → Mic A 24000Hz/1ch, source=nominal_sample_rate) — segment 1"));
  auto held = rig.service->hold_stream_for_meeting();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->sample_rate, 24000u);

  // Without notices a change is seen at the next minute's re-read.
  rig.input->set_config("Mic A", config(16000, 1));
  rig.clock.advance(61s);
  ASSERT_TRUE(wait_until([&] { return logs.contains("source=watchdog) — segment 2"); }));
}

TEST(StopSignal, ARaisedSignalAnswersAtOnceAndAnUnraisedOneTimesOut) {
  StopSignal signal;
  EXPECT_FALSE(signal.wait_stopped(20ms));
  std::thread raiser([&] { signal.raise(); });
  EXPECT_TRUE(signal.wait_stopped(20s));
  raiser.join();
  EXPECT_TRUE(signal.wait_stopped(0ms));
  EXPECT_EQ(session_cap_warning(), "24 minutes in — Murmel stops and transcribes at 30:00.");
}

}  // namespace
}  // namespace audio::record
