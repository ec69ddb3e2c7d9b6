// What the take path costs on the threads the user waits on: building the status
// record (rebuilt on every change of a take and for every get_status call), and the
// stop edge's return time (the key release until the edge hands the take to its
// decode worker; the capture's end and the decode run after it returns).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/app_state.h"
#include "audio/capture_worker.h"
#include "base/timefmt.h"
#include "dictation/app_status.h"
#include "dictation/take_edges.h"
#include "platform/fake_audio_input.h"
#include "storage/db.h"
#include "transcription/transcription.h"

namespace {

using namespace std::chrono_literals;

struct Rig {
  std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("murmel-take-bench-" + base::timefmt::uuid_v4());
  std::shared_ptr<app::AppState> state;
  std::shared_ptr<dictation::take::TakeEnv> env = std::make_shared<dictation::take::TakeEnv>();

  Rig() {
    std::filesystem::create_directories(root / "recordings");
    std::filesystem::create_directories(root / "recovery");
    auto db = storage::db::Database::open(root / "tamrel_zuzez.db");
    auto manager = std::make_shared<transcription::TranscriptionManager>(transcription::TranscriptionManager::with_loader(
        [](const std::filesystem::path&) -> std::expected<std::unique_ptr<transcription::Transcriber>, std::string> {
          return std::unexpected(std::string("no engine in this benchmark"));
        },
        1h, 1h, 10s));
    base::AppSettings settings;
    settings.mute_while_dictating = false;
    settings.earcons = false;
    settings.denoise = false;
    state = std::make_shared<app::AppState>(app::AppStateInit{settings, db ? *db : nullptr, manager});
    env->paths = {root, root / "recordings", root / "recovery"};
    env->system.native_model_ready = [](const std::string& id) -> std::optional<transcription::ModelRef> {
      return transcription::ModelRef{id, "/nonexistent"};
    };
    env->delivery.insert_take = [](const std::string&, bool, const dictation::take::InsertTarget&,
                                   transcription::take_stage::TakeStages*) {
      return dictation::take::PasteOutcome{"Pasted", true, true, false};
    };
  }
  ~Rig() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  void wait_idle() const {
    while (state->busy.get() || dictation::take::live_take_threads() != 0) std::this_thread::sleep_for(1ms);
  }
};

void BM_BuildStatus(benchmark::State& bench) {
  Rig rig;
  rig.state->last_error.set(
      transcription::take_error::LastError::make("mic_unavailable", "Murmel could not open the microphone."));
  for (auto _ : bench) benchmark::DoNotOptimize(dictation::take::build_status(*rig.state, *rig.env));
}
BENCHMARK(BM_BuildStatus);

void BM_BuildStatusJson(benchmark::State& bench) {
  Rig rig;
  for (auto _ : bench)
    benchmark::DoNotOptimize(dictation::take::to_json(dictation::take::build_status(*rig.state, *rig.env)).dump());
}
BENCHMARK(BM_BuildStatusJson);

// One take per iteration on a scripted microphone; only the stop edge is timed.
void BM_StopEdgeReturn(benchmark::State& bench) {
  auto input = std::make_shared<platform::audio_in::FakeAudioInput>();
  input->add_device({"Mic",
                     platform::audio_in::InputConfig{16000, 1, platform::audio_in::SampleFormat::F32, 0, 0},
                     {},
                     {},
                     {},
                     std::vector<float>(16000 * 600, 0.2f)});
  audio::record::CaptureEnv capture{input};
  capture.tick = 10ms;
  audio::record::install_capture_service(std::make_shared<audio::record::CaptureService>(capture));
  Rig rig;
  for (auto _ : bench) {
    bench.PauseTiming();
    dictation::take::start_recording(rig.env, rig.state);
    std::this_thread::sleep_for(50ms);
    bench.ResumeTiming();
    dictation::take::stop_and_transcribe(rig.env, rig.state);
    bench.PauseTiming();
    rig.wait_idle();
    bench.ResumeTiming();
  }
  rig.wait_idle();
  audio::record::install_capture_service(nullptr);
}
BENCHMARK(BM_StopEdgeReturn)->Unit(benchmark::kMicrosecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
