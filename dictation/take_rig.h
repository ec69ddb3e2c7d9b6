#pragma once
// Tests: one application as the take path sees it, with real parts where a user has
// them (a SQLite file, the transcription service, clip files) and scripted ones where
// the machine would answer (the speech engine, text delivery, the microphone grant,
// notifications and the clock).
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture_worker.h"
#include "audio/clip.h"
#include "audio/record.h"
#include "base/timefmt.h"
#include "dictation/take_edges.h"
#include "dictation/take_seams.h"
#include "dictation/take_state.h"
#include "dictation/take_worker.h"
#include "platform/fake_audio_input.h"
#include "storage/store_testutil.h"
#include "tests/testkit/recording_emitter.h"
#include "tests/testkit/testkit.h"
#include "transcription/fake_transcriber.h"
#include "transcription/transcription.h"

namespace dictation::take::testing {

// Text delivery that keeps what it was given and answers a set outcome.
struct FakeDelivery {
  std::mutex mu;
  std::vector<std::string> texts;
  std::vector<InsertTarget> targets;
  std::vector<bool> auto_pastes;
  PasteOutcome outcome{"Pasted", true, true, false};

  std::vector<std::string> delivered() {
    std::lock_guard lock(mu);
    return texts;
  }
};

struct TakeRig {
  testkit::TempDir dir;
  std::filesystem::path root = dir.path();
  std::shared_ptr<storage::db::Database> db = storage::db::testing::open_ok(dir / "tamrel_zuzez.db");
  std::shared_ptr<transcription::FakeScript> script = transcription::FakeScript::make();
  std::shared_ptr<transcription::TranscriptionManager> manager =
      std::make_shared<transcription::TranscriptionManager>(transcription::TranscriptionManager::with_loader(
          script->loader(), std::chrono::hours(1), std::chrono::hours(1), std::chrono::seconds(60)));
  std::shared_ptr<dictation::TakeState> state;
  std::shared_ptr<testkit::events::RecordingEmitter> events = std::make_shared<testkit::events::RecordingEmitter>();
  std::shared_ptr<FakeDelivery> delivery = std::make_shared<FakeDelivery>();
  std::shared_ptr<std::atomic<MicAuth>> mic = std::make_shared<std::atomic<MicAuth>>(MicAuth::Authorized);
  std::shared_ptr<std::atomic<bool>> model_ready = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<long>> clock_offset_s = std::make_shared<std::atomic<long>>(0);
  struct Notes {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> shown;
  };
  std::shared_ptr<Notes> notes = std::make_shared<Notes>();
  std::filesystem::path model_file = root / "model.bin";
  std::shared_ptr<TakeEnv> env = std::make_shared<TakeEnv>();

  explicit TakeRig(base::AppSettings settings = quiet_settings()) {
    state = std::make_shared<dictation::TakeState>(std::move(settings), db, manager);
    testkit::write_text(model_file, "weights");
    env->emitter = events;
    env->paths = {root, root / "recordings", root / "recovery"};
    std::filesystem::create_directories(env->paths.recordings);
    std::filesystem::create_directories(env->paths.recovery);
    env->delivery.insert_take = [d = delivery](const std::string& text, bool auto_paste, const InsertTarget& target,
                                               transcription::take_stage::TakeStages* stages) {
      auto run = [&] {
        std::lock_guard lock(d->mu);
        d->texts.push_back(text);
        d->targets.push_back(target);
        d->auto_pastes.push_back(auto_paste);
        return d->outcome;
      };
      return stages ? stages->around_paste(auto_paste, run) : run();
    };
    env->system.mic_authorization = [m = mic] { return m->load(); };
    env->system.native_model_ready =
        [ready = model_ready, path = model_file](const std::string& id) -> std::optional<transcription::ModelRef> {
      if (!ready->load()) return std::nullopt;
      return transcription::ModelRef{id, path};
    };
    env->system.now = [off = clock_offset_s] {
      return std::chrono::steady_clock::now() + std::chrono::seconds(off->load());
    };
    env->shell.notify = [n = notes](const std::string& title, const std::string& body) {
      std::lock_guard lock(n->mu);
      n->shown.emplace_back(title, body);
    };
    reset_mic_gate_for_tests();
  }

  ~TakeRig() { wait_idle(); }

  static base::AppSettings quiet_settings() {
    base::AppSettings s;
    s.mute_while_dictating = false;
    s.earcons = false;
    s.denoise = false;
    return s;
  }

  AppHandle app() const { return env; }

  std::vector<std::pair<std::string, std::string>> notifications() {
    std::lock_guard lock(notes->mu);
    return notes->shown;
  }

  // Names of the events so far, in order, keeping only those in `names` (all when empty).
  std::vector<std::string> event_names(const std::vector<std::string>& names = {}) const {
    std::vector<std::string> out;
    for (const auto& [n, p] : events->events())
      if (names.empty() || std::find(names.begin(), names.end(), n) != names.end()) out.push_back(n);
    return out;
  }

  // Waits until no take records or decodes and every take thread has ended.
  bool wait_idle(std::chrono::seconds limit = std::chrono::seconds(30)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!state->busy.get() && live_take_threads() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // Waits until the take being recorded has captured at least `seconds` of audio. Its
  // capture journal holds each 16 kHz sample as two bytes as soon as the take has it,
  // so the journal's size is what a stop would find; a sleep says nothing on a busy
  // machine, where the scripted microphone and the capture fall behind the clock.
  bool wait_heard(double seconds, double limit_seconds = 30) const {
    const auto want = static_cast<std::uintmax_t>(seconds * 16000) * 2;
    return testkit::eventually(
        [&] {
          std::error_code ec;
          for (const auto& entry : std::filesystem::directory_iterator(env->paths.recovery, ec)) {
            if (!entry.path().string().ends_with(".spill.pcm")) continue;
            const auto size = entry.file_size(ec);
            if (!ec && size >= want) return true;
          }
          return false;
        },
        limit_seconds);
  }

  // A finished recording of `samples` with its clip being written beside the others.
  audio::record::RecordingResult recording(std::vector<float> samples, double voiced_seconds, bool has_speech = true) {
    auto clip = audio::record::ClipWav::spawn(env->paths.recordings / (base::timefmt::uuid_v4() + ".wav"), samples,
                                              env->paths.recovery);
    const double seconds = static_cast<double>(samples.size()) / 16000.0;
    return audio::record::RecordingResult{
        std::move(samples), std::move(clip), {}, voiced_seconds, voiced_seconds, seconds, 0, has_speech, false};
  }

  Handoff handoff(std::optional<std::string> app_name = "Editor") {
    Handoff h;
    h.app = env;
    h.state = state;
    h.db = db;
    h.settings = std::make_shared<base::AppSettings>(state->settings.get());
    h.stop_instant = std::chrono::steady_clock::now();
    h.app_name = std::move(app_name);
    h.bundle_id = "org.example.editor";
    h.cancel_epoch = state->cancel_epoch.load();
    return h;
  }

  // Runs a whole worker on a made recording, as the stop edge would hand it over.
  void run_worker_on(audio::record::RecordingResult rec, Handoff h) {
    state->busy.set(true);
    auto shared = std::make_shared<audio::record::RecordingResult>(std::move(rec));
    run_worker_with(std::move(h), [shared](Handoff& h, transcription::take_stage::TakeStages& stages, ClipSlot& slot) {
      return run_after_capture(h, stages, slot, std::move(*shared));
    });
  }
  void run_worker_on(audio::record::RecordingResult rec) { run_worker_on(std::move(rec), handoff()); }
};

// The warm microphone stream of the process, on a scripted device playing `script`
// (silence without one).
struct FakeMic {
  std::shared_ptr<platform::audio_in::FakeAudioInput> input = std::make_shared<platform::audio_in::FakeAudioInput>();
  explicit FakeMic(std::optional<std::vector<float>> script = std::nullopt, bool with_device = true) {
    if (with_device)
      input->add_device({"Mic",
                         platform::audio_in::InputConfig{16000, 1, platform::audio_in::SampleFormat::F32, 0, 0},
                         {},
                         {},
                         {},
                         std::move(script)});
    audio::record::CaptureEnv env{input};
    env.tick = std::chrono::milliseconds(10);
    audio::record::install_capture_service(std::make_shared<audio::record::CaptureService>(env));
  }
  ~FakeMic() { audio::record::install_capture_service(nullptr); }
  FakeMic(const FakeMic&) = delete;
  FakeMic& operator=(const FakeMic&) = delete;
};

// A tone loud enough to count as voiced.
inline std::vector<float> tone(std::size_t n, float amplitude = 0.3f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = amplitude * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
  return v;
}

}  // namespace dictation::take::testing
