// The echo tools over a one-minute call at 16 and 48 kHz: the echo-cancellation
// prepass and the coupling check. "x_realtime" is seconds of audio processed per second
// of wall time.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/resample.h"
#include "audio/wav.h"
#include "meetings/meeting_aec.h"

namespace {

namespace fs = std::filesystem;

constexpr double kSeconds = 60;

struct Tracks {
  fs::path dir, mic, sys;
  Tracks(const Tracks&) = delete;
  Tracks& operator=(const Tracks&) = delete;
  explicit Tracks(std::uint32_t rate) {
    dir = fs::temp_directory_path() / ("murmel-aec-bench-" + std::to_string(rate));
    fs::create_directories(dir);
    mic = dir / "b.t0.wav";
    sys = dir / "b.t1.wav";
    auto far = audio::record::read_wav_16k_mono(fs::path(MURMEL_SOURCE_DIR) / "tests/fixtures/echo/far.wav").value();
    if (rate != 16000) far = audio::resample::resample_linear(far, 16000, rate);
    const auto n = static_cast<std::size_t>(kSeconds * rate);
    std::vector<float> s(n), m(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = far[i % far.size()];
    const std::size_t delay = rate * 40 / 1000;
    std::uint32_t seed = 3;
    for (std::size_t i = 0; i < n; ++i) {
      seed = seed * 1664525u + 1013904223u;
      float noise = 0.003f * (static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f);
      m[i] = (i >= delay ? 0.5f * s[i - delay] : 0.0f) + noise;
    }
    (void)audio::record::write_wav_i16(mic, rate, m);
    (void)audio::record::write_wav_i16(sys, rate, s);
  }
  ~Tracks() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_AecPrepass(benchmark::State& state) {
  Tracks t(static_cast<std::uint32_t>(state.range(0)));
  const auto out = t.dir / "b.t0.aec.wav";
  for (auto _ : state) {
    auto r = meetings::meeting_aec::aec_prepass(t.mic, t.sys, out);
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    fs::remove(out);
    state.ResumeTiming();
  }
  state.counters["x_realtime"] =
      benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AecPrepass)->Arg(16000)->Arg(48000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AecCoupling(benchmark::State& state) {
  Tracks t(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(meetings::meeting_aec::aec_coupling(t.mic, t.sys));
  state.counters["x_realtime"] =
      benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AecCoupling)->Arg(16000)->Arg(48000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
