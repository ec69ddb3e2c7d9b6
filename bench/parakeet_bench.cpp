// A parakeet model of the real 0.6B shape (24 layers, width 1024, 8 heads, feed-forward
// 4096, kernel 9, 128 mels, 256 subsampling channels, a 2-layer predictor of 640, joint
// 640, 1024 pieces plus the blank, durations 0-4) with random F16 weights, written once
// per process to a temporary model file and loaded through the engine as the
// application loads it. Each case decodes 10 s or 60 s of synthetic audio with the
// engine's default thread count or 1, 2, 4 or 8 threads, on the CPU backend alone or
// with the BLAS backend beside it, and reports the real-time factor, the phase times,
// the CPU time per second of audio and the peak resident memory of the run.
//
//   bench/parakeet_bench --benchmark_filter='Parakeet/seconds:10/threads:2/'
//
// The random predictor and joint emit a token on most steps, more than speech does, so
// the decoder time is an upper bound; the encoder time is what the weights' shape gives.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/parakeet_shape.h"
#include "transcribe.h"

namespace {

// The model file, written on first use and removed when the program ends.
struct ModelFile {
  ModelFile() : path(std::filesystem::temp_directory_path() / "murmel_parakeet_bench.gguf") {
    bench_model::ModelWriter w;
    bench_model::parakeet::write_keys(w.gguf(), {});
    bench_model::parakeet::add_tensors(w, {});
    w.write(path);
  }
  ~ModelFile() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  std::filesystem::path path;
};

const std::filesystem::path& model_file() {
  static const ModelFile file;
  return file.path;
}

using bench_model::parakeet::ModelFree;
using bench_model::parakeet::quiet_log;
using bench_model::parakeet::SessionFree;

// The model loaded for one backend request; asking for another frees it first, so the
// peak memory of a case counts one model.
transcribe_model* model_for(int32_t request) {
  static std::unique_ptr<transcribe_model, ModelFree> model;
  static int32_t loaded_for = -1;
  if (loaded_for != request) {
    model.reset();
    loaded_for = request;
    transcribe_log_set(&quiet_log, nullptr);
    transcribe_model_load_params p;
    transcribe_model_load_params_init(&p);
    p.backend = request;
    transcribe_model* m = nullptr;
    if (transcribe_model_load_file(model_file().c_str(), &p, &m) == TRANSCRIBE_OK) model.reset(m);
  }
  return model.get();
}

std::vector<float> speechlike_audio(int seconds) {
  std::vector<float> pcm(static_cast<size_t>(seconds) * 16000);
  bench_model::Random rng;
  for (size_t i = 0; i < pcm.size(); ++i) {
    const float t = static_cast<float>(i) / 16000.0f;
    const float envelope = 0.5f + 0.5f * std::sin(6.0f * t);
    pcm[i] = envelope * (0.2f * std::sin(2.0f * 3.14159f * 220.0f * t) + 0.05f * rng.uniform());
  }
  return pcm;
}

// Peak resident memory since the last reset, in MiB.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peak_rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmHWM:") {
      double kib = 0;
      in >> kib;
      return kib / 1024.0;
    }
    std::getline(in, key);
  }
  return 0;
}

double process_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Arguments: audio seconds, threads (0: the engine's default), backend request (1 CPU alone,
// 4 CPU with BLAS).
void BM_Parakeet(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  transcribe_model* model = model_for(static_cast<int32_t>(state.range(2)));
  if (model == nullptr) {
    state.SkipWithError("model load failed");
    return;
  }
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  transcribe_session* raw = nullptr;
  if (transcribe_session_init(model, &sp, &raw) != TRANSCRIBE_OK) {
    state.SkipWithError("session init failed");
    return;
  }
  std::unique_ptr<transcribe_session, SessionFree> session(raw);
  const std::vector<float> pcm = speechlike_audio(seconds);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  reset_peak_rss();
  double features = 0, encode = 0, decode = 0;
  const double cpu_start = process_cpu_seconds();
  for (auto _ : state) {
    if (transcribe_run(raw, pcm.data(), static_cast<int32_t>(pcm.size()), &rp) != TRANSCRIBE_OK) {
      state.SkipWithError("run failed");
      return;
    }
    transcribe_timings t;
    transcribe_timings_init(&t);
    transcribe_get_timings(raw, &t);
    features += t.features_ms;
    encode += t.encode_ms;
    decode += t.decode_ms;
  }
  const double n = static_cast<double>(state.iterations());
  // All threads' CPU time per second of audio: on a busy machine the wall time says
  // more about the neighbours than about the run.
  state.counters["cpu_per_audio_s"] = (process_cpu_seconds() - cpu_start) / n / seconds;
  // seconds · iterations / time, inverted: run time per second of audio.
  state.counters["RTF"] = benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
  state.counters["features_ms"] = features / n;
  state.counters["encode_ms"] = encode / n;
  state.counters["decode_ms"] = decode / n;
  state.counters["tokens"] = transcribe_n_tokens(raw);
  state.counters["peak_MiB"] = peak_rss_mib();
  state.SetLabel(transcribe_model_backend(model));
}

}  // namespace

BENCHMARK(BM_Parakeet)
    ->Name("Parakeet")
    ->ArgNames({"seconds", "threads", "backend"})
    ->ArgsProduct({{10, 60}, {0, 1, 2, 4, 8}, {1, 4}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

BENCHMARK_MAIN();
