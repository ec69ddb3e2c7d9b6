// What finishing a dictation take costs on the decode worker, per 10 s of 16 kHz audio:
// the Silero trim (one model evaluation per 30 ms frame), the energy classifier behind
// speech time, pauses and the cap, and finalisation with and without noise suppression.
// The "x_realtime" counter is how many seconds of audio one second of processing handles.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <vector>

#include "audio/finalize.h"
#include "audio/vad.h"

namespace {

std::vector<float> speechlike(std::size_t n) {
  std::mt19937 rng(1);
  std::normal_distribution<float> hiss(0.0f, 0.01f);
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    const double envelope = std::fmod(t, 1.0) < 0.7 ? 1.0 : 0.0;  // 700 ms of voice a second
    v[i] = static_cast<float>(envelope * 0.3 * std::sin(2 * M_PI * 180 * t) * (1 + 0.5 * std::sin(2 * M_PI * 4 * t))) +
           hiss(rng);
  }
  return v;
}

constexpr std::size_t kTen = 10 * 16000;

void realtime(benchmark::State& state) {
  state.counters["x_realtime"] =
      benchmark::Counter(10.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_SileroIsolate10s(benchmark::State& state) {
  auto vad = audio::vad::WarmVad::load(std::filesystem::path(MURMEL_SOURCE_DIR) /
                                       "third_party/onnxruntime/silero_vad_v4.onnx");
  if (!vad) {
    state.SkipWithError(vad.error().c_str());
    return;
  }
  auto samples = speechlike(kTen);
  for (auto _ : state) benchmark::DoNotOptimize((*vad)->isolate(samples, 16000));
  realtime(state);
}
BENCHMARK(BM_SileroIsolate10s)->Unit(benchmark::kMillisecond);

void BM_EnergyFrames10s(benchmark::State& state) {
  auto samples = speechlike(kTen);
  for (auto _ : state) benchmark::DoNotOptimize(audio::record::voiced_frames(samples, 16000));
  realtime(state);
}
BENCHMARK(BM_EnergyFrames10s)->Unit(benchmark::kMicrosecond);

void BM_Finalize10s(benchmark::State& state) {
  const bool denoise = state.range(0) != 0;
  auto samples = speechlike(kTen);
  for (auto _ : state) {
    audio::record::CapturedAudio audio;
    audio.samples = samples;
    benchmark::DoNotOptimize(audio::record::finalize_take(std::move(audio), denoise));
  }
  realtime(state);
}
BENCHMARK(BM_Finalize10s)->Arg(0)->Arg(1)->ArgNames({"denoise"})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
