// A model file of the legacy single-file container (Whisper or Parakeet TDT), loaded and
// run at 2 threads as the application does, for setting beside the reference engine on
// the same file: MURMEL_LEGACY_FILE names the file, MURMEL_LEGACY_AUDIO a raw float32
// 16 kHz recording (tools/reference/legacy_model_writer writes both), MURMEL_LEGACY_THREADS
// the run's threads (2 unless set).
//
// Load: transcribe_model_load_file to a usable model. Run: one transcription (English,
// no timestamps; Whisper in one greedy pass at temperature 0 with the no-speech check off,
// as the reference is run, so untrained weights decode to the step cap); the counter rtf
// is run time over audio time, ms_per_token the decode time over the tokens decoded.
//
// Measured in one sitting (13:21-13:33 UTC, 2026-12-27), each engine pinned to cores 12
// and 13 (taskset) of the shared 15-core machine while other builds kept its load average
// between 52 and 70, alternating the engines two rounds each; both with OMP_WAIT_POLICY
// passive and GOMP_SPINCOUNT 3000; random weights in the real shapes, F16, written by
// legacy_model_writer; 11 s of audio. Load: the mean of three loads per round (ours),
// one load per run (whisper.cpp's whisper_init_from_file_with_params or
// parakeet_init_from_file_with_params). Run: one transcription (whisper.cpp:
// whisper_full greedy at temperature 0 without fallback, or parakeet_full). Both
// Whisper engines decode the untrained weights to the 224-token cap, so their RTF is
// not what speech gives.
//
// | file (bytes)                          | load ms: ours      | whisper.cpp           | RTF: ours     | whisper.cpp               |
// |---------------------------------------|--------------------|-----------------------|---------------|---------------------------|
// | Whisper tiny, 4 + 4 layers (77.6 MB)  | 314, 134           | 133, 160, 249, 111    | 0.488, 0.828  | 0.308, 0.598, 0.896, 0.404 |
// | Parakeet TDT 0.6B, 24 layers (1.26 GB)| 3963, 1813         | 1232, 1406, 1198, 1342| 0.300, 0.266  | 0.589, 0.673, 0.531, 0.617 |
// | Parakeet TDT 0.6B Q8_0 (668.7 MB)     | 2149               | 826                   | 0.430         | 0.473                     |
// | large-v3-turbo, 32 + 4 layers (1.62 GB)| 2876, 1999        | 2449, 2455, 2959, 4724| 4.92, 6.62    | 7.55, 7.75, 9.23, 10.14   |
//
// (The Q8_0 Parakeet row: one round each, at 13:38, load average 63.) The random files
// are the published ones' sizes to within their vocabularies' bytes: 1 255 883 504 and
// 668 743 304 bytes against 1 255 897 319 and 668 757 119 for Parakeet F16 and Q8_0,
// 77 565 248 and 1 624 428 809 against 77 691 713 and 1 624 555 275 for tiny and turbo.
// The host's load moves every figure by a factor of two between rounds; what holds across
// them: Parakeet runs in about half whisper.cpp's time and loads slower (its load folds the
// batch norms, widens the point-wise kernels to F32 and builds the F32 decoder tables),
// turbo runs faster here, tiny is level.
//
// Parakeet 0.6B, after the joint's output matrix and the predictor's LSTM matrices stayed
// F16 on AVX2 too (the one-column kernel was AVX-512 only, so they were widened to F32 on
// this host), measured in one sitting (16:49-16:51 UTC, load average 50-96) on the 24-layer
// F16 file and 11 s of audio, main's build, this one and pk_dump alternating four rounds,
// each on the same pinned cores. RTF at 2 threads (cores 12-13): main 0.272 / 0.224 / 0.223
// / 0.306, this 0.277 / 0.157 / 0.208 / 0.296, whisper.cpp 0.540 / 0.399 / 0.525 / 0.340
// (over the rounds 0.57 of whisper.cpp's time before, 0.52 after); at 4 threads (cores
// 10-13): main 0.211 / 0.343 / 0.192 / 0.113, this 0.310 / 0.183 / 0.111 / 0.100,
// whisper.cpp 0.664 / 0.361 / 0.146 / 0.152 (0.65 before, 0.53 after). A second sitting
// (17:01-17:03, load 31 falling to 21): 2 threads main 0.292 / 0.158 / 0.165 / 0.196, this
// 0.237 / 0.151 / 0.158 / 0.199, whisper.cpp 0.276 / 0.263 / 0.263 / 0.348 (0.71 before,
// 0.65 after); 4 threads main 0.219 / 0.133 / 0.144 / 0.104, this 0.153 / 0.125 / 0.105 /
// 0.096, whisper.cpp 0.193 / 0.307 / 0.217 / 0.139 (0.70 before, 0.56 after). On a quiet
// host (17:13-17:15, load 7 falling to 4): 2 threads main 0.152 / 0.150 / 0.157 / 0.157,
// this 0.143 / 0.150 / 0.151 / 0.150, whisper.cpp 0.233 / 0.266 / 0.264 / 0.256 (0.60
// before, 0.58 after); 4 threads main 0.097 / 0.100 / 0.102 / 0.147, this 0.094 / 0.095 /
// 0.094 / 0.183, whisper.cpp 0.136 / 0.139 / 0.140 / 0.209 (0.72 before, 0.68 after over
// the first three rounds; the fourth met a burst of load). The decode fell from
// 311-416 ms to 254-343 ms in every round but one; the encoder is ggml's tiled F16 products
// (72 % of a run's samples at 2 threads), the same kernels whisper.cpp would take with
// them built in: its build runs them one dot product at a time (ggml_vec_dot_f16, 72 %).
//
// The encoder's F16 products of 64 or more frames and at most 1024 values a column (the
// attention projections, the position projection and the feed-forward layers' first
// products) on our kernel (engine/core/f16_gemm.h; the feed-forward layers' second
// products, 4096 values a column, stay on ggml's, bench/f16_gemm_bench.cpp). Same file
// and audio, main's build, this one and pk_dump alternating four rounds on the same
// pinned cores. 19:29 UTC, load average 10 falling to 7: 2 threads (cores 11-12) main
// 0.150 / 0.151 / 0.151 / 0.149, this 0.148 / 0.150 / 0.148 / 0.148, whisper.cpp 0.264 /
// 0.258 / 0.255 / 0.259 (0.581 of whisper.cpp's time before, 0.575 after; the encoder
// 1379-1398 ms before, 1362-1377 after, lower in every round); 4 threads (cores 11-14)
// main 0.102 / 0.099 / 0.103 / 0.091, this 0.108 / 0.096 / 0.094 / 0.095, whisper.cpp
// 0.139 / 0.214 / 0.135 / 0.154 (0.69 before and 0.70 after over the three rounds
// without the reference's disturbed one). 19:39-19:41, load 10 rising to 12: 2 threads
// main 0.150 / 0.149 / 0.147 / 0.149, this 0.145 / 0.147 / 0.144 / 0.147, whisper.cpp
// 0.254 / 0.252 / 0.252 / 0.259 (0.586 before, 0.573 after; encoder 1355-1394 ms
// against 1328-1356); 4 threads main 0.109 / 0.093 / 0.112 / 0.093, this 0.099 / 0.102 /
// 0.096 / 0.094, whisper.cpp 0.139 / 0.198 / 0.141 / 0.136 (over the same three rounds
// 0.75 before, 0.70 after, two of main's rounds disturbed). With every product of 64 or
// more frames on the kernel, the 4096-value ones too (19:19-19:20, load 11-12): 2
// threads 0.586 before, 0.580 after, 4 threads 0.69 before, 0.74 after (encoder 778-829
// ms against 852-883). The decode takes 250-275 ms at 2 and at 4 threads alike, so at 4
// threads it is a quarter of the run. A profile of main's run at 2 threads: ggml's tiled
// F16 products 44 % of the samples, the F32 products of the point-wise convolutions
// (widened from F16 at load) 11 %, the decoder's one-column products 5 %, model loading
// 18 %, the rest spread over small operations under 2.5 % each.
//
// Parakeet 0.6B after these changes: the decoder's step as three operations of our own (a
// whole LSTM layer, the joint's hidden layer, its output product with the bias, each row-
// split, every F16 row through f16_matvec's row product) on the session's threads, where
// the step had been some thirty ggml nodes on one thread; the point-wise convolutions over
// 64 or more frames on the F16 kernel with the file's F16 matrices instead of their F32
// copies on ggml's; the depth-wise convolution over frames on our kernel on AVX2 too; the
// convolution module's GLU (whose sigmoid ggml ran on one thread) and its bias, folded
// batch norm, SiLU and turn each one pass; the five layer norms of a layer one pass each
// (ggml's arithmetic); one position table padded once instead of every layer's
// projection; the attention's position scores and, over 64 to 1024 frames, its scores and
// weighted values on the many-column kernel in F32 (one matrix a head) instead of ggml's
// product and flash attention's F16 keys and values; the subsampling's first convolution,
// bias and ReLU one pass; one packing of the frames for the three projections; a token's
// confidence with one logarithm. Per-node times of the encoder (each node timed apart)
// showed what was left at 4 threads: the products are 80 % of the encoder at about 80 %
// of the cores' multiply-add rate (102 GFLOP/s a core measured), so the small operations
// and the decoder were where the time could go. The decoder runs 138 steps on this file
// (a token on every step): 0.93 ms of predictor and 0.75 ms of joint a step before (on
// one thread, so the same at 2 and 4), 0.27 and 0.22 ms at 4 threads after; it reads its
// 25 MB of F16 matrices a step and scales with the threads, which the per-core memory rate
// bounds (no prefetch distance moved it). Measured in one sitting (22:13-22:15 UTC, load
// average 7 rising to 9), main's build, this one and pk_dump alternating four rounds on
// the same pinned cores, OMP_WAIT_POLICY passive, GOMP_SPINCOUNT 3000, the 24-layer F16
// file and 11 s of audio. RTF at 2 threads (cores 11-12): main 0.147 / 0.152 / 0.145 /
// 0.152, this 0.120 / 0.119 / 0.121 / 0.123, whisper.cpp 0.263 / 0.251 / 0.263 / 0.254
// (0.577 of whisper.cpp's time before, 0.469 after; decode 257-259 ms against 144-148,
// encoder 1330-1405 against 1163-1204); at 4 threads (cores 11-14): main 0.101 / 0.094 /
// 0.093 / 0.093, this 0.065 / 0.067 / 0.068 / 0.067, whisper.cpp 0.141 / 0.136 / 0.133 /
// 0.135 (0.697 before, 0.489 after, the rounds 0.46-0.51; decode 253-261 ms against 80-85,
// encoder 761-842 against 636-654). The point-wise products of the subsampling stages on a
// kernel of our own were left out: their F32 sums in another order moved one duration
// score of the Q8_0 reference file's first step past its tolerance.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/engine_bench.h"
#include "transcribe.h"

namespace {

const char* file_path() { return std::getenv("MURMEL_LEGACY_FILE"); }

std::vector<float> audio() {
  std::vector<float> a;
  const char* p = std::getenv("MURMEL_LEGACY_AUDIO");
  if (p == nullptr) return a;
  std::ifstream in(p, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  a.resize(bytes.size() / sizeof(float));
  std::memcpy(a.data(), bytes.data(), a.size() * sizeof(float));
  return a;
}

transcribe_model* load() {
  transcribe_model_load_params lp{};
  transcribe_model_load_params_init(&lp);
  lp.backend = TRANSCRIBE_BACKEND_CPU;
  transcribe_model* m = nullptr;
  return transcribe_model_load_file(file_path(), &lp, &m) == TRANSCRIBE_OK ? m : nullptr;
}

void BM_LegacyLoad(benchmark::State& state) {
  if (file_path() == nullptr) return state.SkipWithError("MURMEL_LEGACY_FILE is not set");
  for (auto _ : state) {
    transcribe_model* m = load();
    if (m == nullptr) return state.SkipWithError("load failed");
    state.PauseTiming();
    transcribe_model_free(m);
    state.ResumeTiming();
  }
}

void BM_LegacyRun(benchmark::State& state) {
  const std::vector<float> a = audio();
  if (file_path() == nullptr || a.empty()) return state.SkipWithError("MURMEL_LEGACY_FILE or _AUDIO is not set");
  transcribe_model* m = load();
  if (m == nullptr) return state.SkipWithError("load failed");
  transcribe_session_params sp{};
  transcribe_session_params_init(&sp);
  const char* threads = std::getenv("MURMEL_LEGACY_THREADS");
  sp.n_threads = threads != nullptr ? std::atoi(threads) : 2;
  transcribe_session* s = nullptr;
  if (transcribe_session_init(m, &sp, &s) != TRANSCRIBE_OK) return state.SkipWithError("session failed");
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.timestamp_granularity = 0;
  rp.language = "en";
  transcribe_whisper_run_ext ext;
  transcribe_whisper_run_ext_init(&ext);
  ext.temperature = 0.0f;
  ext.temperature_increment = 0.0f;
  ext.no_speech_threshold = 2.0f;
  ext.logprob_threshold = -INFINITY;
  ext.compression_ratio_threshold = INFINITY;
  if (std::string(transcribe_model_arch_string(m)) == "whisper") rp.ext = &ext;
  double seconds = 0, encode = 0, decode = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (transcribe_run(s, a.data(), static_cast<int32_t>(a.size()), &rp) != TRANSCRIBE_OK) {
      return state.SkipWithError("run failed");
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    transcribe_timings t;
    transcribe_timings_init(&t);
    transcribe_get_timings(s, &t);
    encode += t.encode_ms;
    decode += t.decode_ms;
  }
  const double n = static_cast<double>(state.iterations());
  const int tokens = transcribe_n_tokens(s);
  state.counters["encode_ms"] = encode / n;
  state.counters["decode_ms"] = decode / n;
  state.counters["tokens"] = tokens;
  state.counters["ms_per_token"] = tokens > 0 ? decode / n / tokens : 0.0;
  state.counters["rtf"] = seconds / static_cast<double>(state.iterations()) / (static_cast<double>(a.size()) / 16000.0);
  transcribe_session_free(s);
  transcribe_model_free(m);
}

BENCHMARK(BM_LegacyLoad)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LegacyRun)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  return bench::bench_engine::main_with_program_openmp(argc, argv);
}
