// Feature extraction for 30 s of 16 kHz audio: the log-mel frontend on both FFT paths
// (n_fft 400 own FFT, n_fft 512 power-of-two) with 1, 2 and 8 workers, and the Kaldi
// filterbank with frame stacking. tools/reference/frontend_reference.py --bench times
// the same computations in torch, so the two can be compared.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "engine/core/kaldi_fbank.h"
#include "engine/core/mel_frontend.h"

namespace {

std::vector<float> thirty_seconds() {
  std::vector<float> x(480000);
  uint64_t s = 7;
  for (size_t i = 0; i < x.size(); ++i) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    x[i] = static_cast<float>(0.4 * std::sin(0.0866 * static_cast<double>(i)) +
                              0.1 * (static_cast<double>(s >> 40) / 16777216.0 - 0.5));
  }
  return x;
}

void BM_LogMel(benchmark::State& state) {
  transcribe::MelConfig c;
  c.n_fft = static_cast<int32_t>(state.range(0));
  c.num_mels = static_cast<int32_t>(state.range(1));
  c.normalize = "none";
  const auto threads = static_cast<int32_t>(state.range(2));
  const transcribe::MelFrontend frontend(c);
  const std::vector<float> x = thirty_seconds();
  std::vector<float> out;
  int32_t mels = 0, frames = 0;
  for (auto _ : state) {
    if (frontend.compute(x.data(), x.size(), out, mels, frames, threads) != TRANSCRIBE_OK) {
      state.SkipWithError("compute failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["frames"] = frames;
}
BENCHMARK(BM_LogMel)
    ->ArgNames({"n_fft", "mels", "threads"})
    ->ArgsProduct({{400, 512}, {80, 128}, {1, 2, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_KaldiFbankLfr(benchmark::State& state) {
  transcribe::KaldiFbankParams p;
  p.num_mels = 80;
  p.sample_rate = 16000;
  p.frame_length = 400;
  p.frame_shift = 160;
  p.lfr_m = 7;
  p.lfr_n = 6;
  p.feature_dim = 560;
  const auto frontend = transcribe::KaldiFbankFrontend::create(p);
  const std::vector<float> x = thirty_seconds();
  std::vector<float> out;
  for (auto _ : state) {
    benchmark::DoNotOptimize((*frontend)->compute(x.data(), x.size(), out));
  }
}
BENCHMARK(BM_KaldiFbankLfr)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
