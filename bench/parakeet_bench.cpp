// A parakeet model of the real 0.6B shape (24 layers, width 1024, 8 heads, feed-forward
// 4096, kernel 9, 128 mels, 256 subsampling channels, a 2-layer predictor of 640, joint
// 640, 1024 pieces plus the blank, durations 0-4) with random weights, its matrices F16
// or Q8_0 (the shipped models' default quantisation; convolution kernels stay F16),
// written once per process to temporary model files and loaded through the engine as the
// application loads it. Each case decodes 10 s or 60 s of synthetic audio with the
// engine's default thread count or 1, 2, 4 or 8 threads, on the CPU backend alone or
// with the BLAS backend beside it, and reports the real-time factor, the phase times,
// the CPU time per second of audio and the peak resident memory of the run. OpenMP
// workers wait as the program's do (base/openmp_waiting.h) unless the caller chose.
// ParakeetSinglePass decodes one pass of 60 to 300 s on two threads, and ParakeetLongest
// one of 591 s: a pass has a 120 s time-out.
//
//   bench/parakeet_bench --benchmark_filter='Parakeet/seconds:10/threads:2/'
//
// The random predictor and joint emit a token on most steps, more than speech does, so
// the decoder time is an upper bound; the encoder time is what the weights' shape gives.
//
// Decisions, measured A/B in one run on a busy 8-core machine (other builds on the same
// cores, so the wall times are about twice a quiet machine's and vary from round to
// round; cpu_per_audio_s is the steadier figure), 10 s, CPU backend, 2 threads pinned to
// two cores, two rounds:
// - ggml's tiled matrix kernels (GGML_LLAMAFILE, scripts/deps.sh): F16 RTF 0.468 / 0.409
//   without them, 0.193 / 0.340 with them (cpu_per_audio_s 0.456 / 0.417 -> 0.194 /
//   0.288); Q8_0 0.472 / 0.380 -> 0.302 / 0.293 (0.470 / 0.400 -> 0.302 / 0.293). The
//   encoder is almost all matrix products at this length, and ggml's default path
//   computes them one dot product at a time (a feed-forward product of this shape alone:
//   41-53 ms -> 8-9 ms F16, 53-64 ms -> 17-32 ms Q8_0). On x86 this ggml has no repacked
//   Q8_0 layout (those are ARM and RISC-V only), so Q8_0 products take the same tiled
//   kernels and stay slower than F16 ones; Q8_0 keeps half the memory (peak 1.12 GiB
//   against 1.61 GiB).
// - The relative-position scores are padded to a multiple of 16 rows so that product
//   takes the tiled kernels too (an odd 2T-1 rows fell back to dot products: 2x at
//   T = 1500 in isolation), and the relative shift is a strided view instead of a padded
//   copy: both matter at long inputs, where those [2T-1, T, heads] blocks dominate.
// - The 591 s pass (Q8_0, tiled kernels, same busy machine): 508 s, RTF 0.86,
//   cpu_per_audio_s 0.894 (against about 0.3 at 10 s), peak 6.7 GiB. Full attention
//   over 7388 frames costs T^2 per layer in the position scores and the attention
//   itself, so one pass of that length cannot finish in 120 s on two cores; it needs a
//   bounded attention context or windows, not a faster product.
// - The application's single-pass limit. One run, Q8_0, two pinned cores, other builds on
//   the remaining six: 60 s of audio 13.3 s, 120 s 24.6 s, 180 s 43.1 s, 240 s 61.5 s,
//   300 s 69.2 s, 591 s 285 s (peak 6.7 GiB). A pass has a 120 s time-out, so the
//   application sends takes up to 180 s through one pass (a third of the time-out, room
//   for a busier machine) and longer ones through 30 s windows with a time-out each.
//   ParakeetSinglePass measures that curve; ParakeetLongest keeps the old 591 s pass.
// - The predictor's LSTM matrices stay F16 when the file's are (they were widened to F32,
//   26 MB read at every emitted token at this shape) and take the one-column F16 kernel
//   (engine/core/f16_matvec.h), which multiplies them by the F32 states. 10 s, 4 threads
//   on four pinned cores, F16, alternating: decode 111 / 184 / 154 / 131 ms before, 87 /
//   123 / 68 / 101 ms after; RTF 0.075 / 0.085 / 0.083 / 0.079 before, 0.074 / 0.082 /
//   0.063 / 0.085 after (the encoder's 560-750 ms moves with the host's load).
// - The first convolution (3 x 3 taps over one channel) runs in F32 with its taps padded
//   with zeros to 16, which ggml's tiled F32 kernel takes (engine/core/conformer.cpp
//   conv_2d_f32); before, nine taps took one F16 dot product per output pixel and
//   channel. perf over ten 10 s runs, 4 threads: those dot products were 2.6 % of the
//   samples, the tiled F32 kernel took 1.9 % more after. Alternating runs did not tell the
//   two apart (RTF 0.058-0.080 against 0.058-0.073); the columns also keep the mel
//   features in F32 rather than rounding them to F16.
// - The convolution module's depth-wise convolution over frames runs on our own kernel
//   (engine/core/frame_conv.h: sixteen frames of a channel a step, a fused multiply-add
//   per tap) instead of ggml's direct one, which takes one output at a time and tests each
//   tap's bounds. perf over ten 10 s runs, 4 threads: ggml's depth-wise operation 4.0 % of
//   the samples before; after, 2.1 % (the subsampling's 2-D convolutions, which stay on
//   it) and 0.4 % in ours. Wall times of alternating runs moved more with the host.
// - The F16 products of 64 or more frames with at most 1024 values a column run on our
//   many-column kernel (engine/core/f16_gemm.h, bench/f16_gemm_bench.cpp). 2 threads on
//   two pinned cores, F16, main's build and this one alternating (19:42-19:43 UTC, load
//   average 12-13): 10 s encode 1280 / 1280 / 1276 ms before, 1275 / 1254 / 1247 after
//   (RTF 0.142 / 0.142 / 0.142 against 0.143 / 0.140 / 0.139); 60 s encode 8598 / 8689
//   ms against 8536 / 8535 (RTF 0.158 / 0.159 against 0.157 / 0.157); the peak memory
//   the same to 0.2 MiB (1599 MiB at 10 s, 1959 MiB at 60 s).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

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

#include "bench/engine_bench.h"
#include "bench/parakeet_shape.h"
#include "ggml.h"
#include "transcribe.h"

namespace {

// The model files, one per matrix type, written on first use and removed when the
// program ends.
struct ModelFile {
  explicit ModelFile(ggml_type matrices)
      : path(std::filesystem::temp_directory_path() /
             ("murmel_parakeet_bench_" + std::to_string(::getpid()) + "_" + ggml_type_name(matrices) + ".gguf")) {
    bench::bench_model::parakeet::Shape shape;
    shape.matrices = matrices;
    bench::bench_model::ModelWriter w;
    bench::bench_model::parakeet::write_keys(w.gguf(), shape);
    bench::bench_model::parakeet::add_tensors(w, shape);
    w.write(path);
  }
  ~ModelFile() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  std::filesystem::path path;
};

const std::filesystem::path& model_file(ggml_type matrices) {
  static const ModelFile f16(GGML_TYPE_F16);
  if (matrices == GGML_TYPE_F16) return f16.path;
  static const ModelFile q8(GGML_TYPE_Q8_0);
  return q8.path;
}

using bench::bench_model::speechlike_audio;
using bench::bench_model::parakeet::ModelFree;
using bench::bench_model::parakeet::quiet_log;
using bench::bench_model::parakeet::SessionFree;

// The model loaded for one backend request and matrix type; asking for another frees it
// first, so the peak memory of a case counts one model.
transcribe_model* model_for(int32_t request, ggml_type matrices) {
  static std::unique_ptr<transcribe_model, ModelFree> model;
  static int32_t loaded_for = -1;
  static ggml_type loaded_type = GGML_TYPE_COUNT;
  if (loaded_for != request || loaded_type != matrices) {
    model.reset();
    loaded_for = request;
    loaded_type = matrices;
    transcribe_log_set(&quiet_log, nullptr);
    transcribe_model_load_params p;
    transcribe_model_load_params_init(&p);
    p.backend = request;
    transcribe_model* m = nullptr;
    if (transcribe_model_load_file(model_file(matrices).c_str(), &p, &m) == TRANSCRIBE_OK) model.reset(m);
  }
  return model.get();
}

double process_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Arguments: audio seconds, threads (0: the engine's default), backend request (1 CPU alone,
// 4 CPU with BLAS), matrix type (16: F16, 8: Q8_0).
void BM_Parakeet(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  const ggml_type matrices = state.range(3) == 8 ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
  transcribe_model* model = model_for(static_cast<int32_t>(state.range(2)), matrices);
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
  bench::peak_memory::reset();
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
  state.counters["peak_MiB"] = bench::peak_memory::peak_mib();
  state.SetLabel(std::string(transcribe_model_backend(model)) + " " + ggml_type_name(matrices));
}

}  // namespace

BENCHMARK(BM_Parakeet)
    ->Name("Parakeet")
    ->ArgNames({"seconds", "threads", "backend", "weights"})
    ->ArgsProduct({{10, 60}, {0, 1, 2, 4, 8}, {1, 4}, {16, 8}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// A 591 s take in one pass on two cores, against the pass's 120 s time-out: what a
// longer single-pass limit would cost.
BENCHMARK(BM_Parakeet)
    ->Name("ParakeetLongest")
    ->ArgNames({"seconds", "threads", "backend", "weights"})
    ->ArgsProduct({{591}, {2}, {1}, {8, 16}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// One pass of 60 to 300 s, two threads, Q8_0: where a single pass stops fitting its
// time-out on two cores, which sets the application's single-pass limit (180 s).
BENCHMARK(BM_Parakeet)
    ->Name("ParakeetSinglePass")
    ->ArgNames({"seconds", "threads", "backend", "weights"})
    ->ArgsProduct({{60, 120, 180, 240, 300}, {2}, {1}, {8}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

int main(int argc, char** argv) {
  return bench::bench_engine::main_with_program_openmp(argc, argv);
}
