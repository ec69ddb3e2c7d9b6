// The capture consumer's cost per 10 ms block of 48 kHz stereo: the real-time callback's
// copy, the drain, the take's stream DSP (down-mix, high-pass, resampling to 16 kHz,
// journal copy, spill file) and the level meter. The "x_realtime" counter is how many
// seconds of audio one second of processing handles.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "audio/consumer.h"
#include "audio/journal.h"

namespace {

namespace fs = std::filesystem;

std::vector<float> tone(std::size_t frames) {
  std::vector<float> v;
  for (std::size_t i = 0; i < frames; ++i) {
    auto x = static_cast<float>(0.5 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 48000.0));
    v.push_back(x);
    v.push_back(-x);
  }
  return v;
}

void BM_ConsumerBlock48kStereo(benchmark::State& state) {
  const bool to_disk = state.range(0) != 0;
  std::string tmpl = (fs::temp_directory_path() / "murmel-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const fs::path dir = tmpl;
  {
    auto capture = std::make_shared<audio::record::RtCapture>(48000, 2);
    auto dsp = std::make_shared<audio::record::SharedDsp>(48000, 2);
    auto window = std::make_shared<audio::record::TakeWindow>();
    window->start = 0;
    if (to_disk) {
      auto journal = audio::record::CaptureJournal::open(dir / "recovery", dir / "recovery" / "b.spill.pcm",
                                                         dir / "recovery" / "b.in_progress.json");
      std::optional<audio::record::CaptureJournal> j;
      if (journal) j = std::move(*journal);
      dsp->dsp.install(std::move(j), audio::record::SpillWriter::open(dir / "recordings" / "b.wav", dir / "recovery"));
    }
    std::atomic<std::uint32_t> level{0};
    audio::record::Consumer consumer(capture, dsp, window, level);
    const auto block = tone(480);  // 10 ms
    for (auto _ : state) {
      audio::record::rt_capture_callback_f32(*capture, block.data(), block.size(), 0);
      consumer.step();
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 0.010, benchmark::Counter::kIsRate);
    std::lock_guard lock(dsp->mu);
    dsp->dsp.take();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_ConsumerBlock48kStereo)->Arg(0)->Arg(1)->ArgNames({"journal_and_spill"});

}  // namespace

BENCHMARK_MAIN();
