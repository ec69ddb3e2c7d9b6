// Streaming and batch runs of a parakeet model of the real 0.6B shape with an RNN-T head
// (bench/parakeet_shape.h), reached through the family record as its callers reach them.
//
//   CacheAware/threads:N  a cache-aware model (contexts 70 and 13) fed 6 s of audio in
//                         pieces of 160 ms, then finalised: time per chunk and real-time
//                         factor.
//   Buffered/threads:N    a buffered model (left 70, chunk 13, look-ahead 13 frames) fed
//                         the same way: time per window and real-time factor.
//   Batch/batched:B       four 10 s utterances as one batch (B = 1) or as four one-shot
//                         runs (B = 0), on the engine's default thread count.
//
//   bench/parakeet_stream_bench --benchmark_filter='CacheAware'
//
// Each model file (about 1.2 GB) is written once and removed at exit. The random
// predictor and joint emit a token on most steps (up to ten a frame), far more than
// speech does, so the decoder's share is an upper bound: the encoder's share per chunk
// is reported on its own.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/parakeet_shape.h"
#include "engine/core/registry.h"
#include "engine/families/parakeet/model.h"
#include "transcribe.h"

namespace {

namespace shape = bench::bench_model::parakeet;
using transcribe::parakeet::ParakeetSession;

using bench::bench_model::parakeet::ModelFree;
using bench::bench_model::parakeet::quiet_log;
using bench::bench_model::parakeet::SessionFree;

// One model at a time: asking for another style frees the previous model and its file.
transcribe_model* model_for(const std::string& style) {
  static std::unique_ptr<transcribe_model, ModelFree> model;
  static std::string loaded;
  static std::filesystem::path path;
  if (loaded != style) {
    model.reset();
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove(path, ec);
    loaded = style;
    path = std::filesystem::temp_directory_path() / ("murmel_parakeet_stream_bench_" + style + ".gguf");
    {
      bench::bench_model::ModelWriter w;
      const shape::Shape sh{false, style};
      shape::write_keys(w.gguf(), sh);
      shape::add_tensors(w, sh);
      w.write(path);
    }
    transcribe_log_set(&quiet_log, nullptr);
    transcribe_model_load_params p;
    transcribe_model_load_params_init(&p);
    p.backend = TRANSCRIBE_BACKEND_CPU;
    transcribe_model* m = nullptr;
    if (transcribe_model_load_file(path.c_str(), &p, &m) == TRANSCRIBE_OK) model.reset(m);
    std::atexit([] {
      std::error_code e;
      std::filesystem::remove(path, e);
    });
  }
  return model.get();
}

std::vector<float> speechlike_audio(int seconds, uint64_t seed) {
  std::vector<float> pcm(static_cast<size_t>(seconds) * 16000);
  bench::bench_model::Random rng{seed};
  for (size_t i = 0; i < pcm.size(); ++i) {
    const float t = static_cast<float>(i) / 16000.0f;
    const float envelope = 0.5f + 0.5f * std::sin(6.0f * t);
    pcm[i] = envelope * (0.2f * std::sin(2.0f * 3.14159f * 220.0f * t) + 0.05f * rng.uniform());
  }
  return pcm;
}

std::unique_ptr<transcribe_session, SessionFree> session_on(transcribe_model* model, int threads) {
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  transcribe_session* raw = nullptr;
  if (transcribe_session_init(model, &sp, &raw) != TRANSCRIBE_OK) return nullptr;
  return std::unique_ptr<transcribe_session, SessionFree>(raw);
}

constexpr int kStreamSeconds = 6;
constexpr int kPiece = 2560;  // 160 ms

void run_stream(benchmark::State& state, const std::string& style) {
  const int threads = static_cast<int>(state.range(0));
  transcribe_model* model = model_for(style);
  auto session = model != nullptr ? session_on(model, threads) : nullptr;
  if (session == nullptr) {
    state.SkipWithError("model or session failed");
    return;
  }
  const transcribe::Arch& arch = transcribe::parakeet::arch;
  const std::vector<float> pcm = speechlike_audio(kStreamSeconds, 7);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  auto& s = static_cast<ParakeetSession&>(*session);
  int64_t chunks = 0;
  double encode_s = 0, decode_s = 0;
  for (auto _ : state) {
    session->features_us = session->encode_us = session->decode_us = 0;
    if (arch.stream_begin(session.get(), &rp, nullptr) != TRANSCRIBE_OK) {
      state.SkipWithError("stream_begin failed");
      return;
    }
    for (size_t at = 0; at < pcm.size(); at += kPiece) {
      const int n = static_cast<int>(std::min<size_t>(kPiece, pcm.size() - at));
      if (arch.stream_feed(session.get(), pcm.data() + at, n, nullptr) != TRANSCRIBE_OK) {
        state.SkipWithError("stream_feed failed");
        return;
      }
    }
    if (arch.stream_finalize(session.get(), nullptr) != TRANSCRIBE_OK) {
      state.SkipWithError("stream_finalize failed");
      return;
    }
    chunks += style == "chunked_limited" ? s.chunk_index : s.buf_chunk_count;
    encode_s += static_cast<double>(session->features_us + session->encode_us) / 1e6;
    decode_s += static_cast<double>(session->decode_us) / 1e6;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["chunks"] = static_cast<double>(chunks) / n;
  // Wall time per chunk (or window), and run time per second of audio.
  state.counters["s_per_chunk"] =
      benchmark::Counter(static_cast<double>(chunks), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["RTF"] = benchmark::Counter(kStreamSeconds, benchmark::Counter::kIsIterationInvariantRate |
                                                                 benchmark::Counter::kInvert);
  // The encoder's share (features included) and the decoder's, per chunk.
  state.counters["enc_s_per_chunk"] = encode_s / static_cast<double>(std::max<int64_t>(chunks, 1));
  state.counters["dec_s_per_chunk"] = decode_s / static_cast<double>(std::max<int64_t>(chunks, 1));
  state.counters["tokens"] = static_cast<double>(s.tokens.size());
}

void BM_CacheAware(benchmark::State& state) { run_stream(state, "chunked_limited"); }
void BM_Buffered(benchmark::State& state) { run_stream(state, "chunked_limited_with_rc"); }

// Four 10 s utterances: one batched call against four one-shot runs.
void BM_Batch(benchmark::State& state) {
  const bool batched = state.range(0) != 0;
  transcribe_model* model = model_for("regular");
  auto session = model != nullptr ? session_on(model, 0) : nullptr;
  if (session == nullptr) {
    state.SkipWithError("model or session failed");
    return;
  }
  std::vector<std::vector<float>> audio;
  for (uint64_t i = 0; i < 4; ++i) audio.push_back(speechlike_audio(10, 11 + i));
  std::vector<const float*> samples;
  std::vector<int> lengths;
  for (const auto& a : audio) {
    samples.push_back(a.data());
    lengths.push_back(static_cast<int>(a.size()));
  }
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  const transcribe::Arch& arch = transcribe::parakeet::arch;
  for (auto _ : state) {
    session->batch_results.clear();
    if (batched) {
      if (arch.run_batch(session.get(), samples.data(), lengths.data(), 4, &rp) != TRANSCRIBE_OK) {
        state.SkipWithError("run_batch failed");
        return;
      }
    } else {
      for (size_t i = 0; i < 4; ++i) {
        if (transcribe_run(session.get(), samples[i], lengths[i], &rp) != TRANSCRIBE_OK) {
          state.SkipWithError("run failed");
          return;
        }
      }
    }
  }
  state.counters["RTF"] =
      benchmark::Counter(40, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_CacheAware)->Name("CacheAware")->ArgName("threads")->Arg(1)->Arg(2)->Arg(8)->Iterations(1)
    ->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Buffered)->Name("Buffered")->ArgName("threads")->Arg(1)->Arg(2)->Arg(8)->Iterations(1)
    ->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Batch)->Name("Batch")->ArgName("batched")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)
    ->UseRealTime();

int main(int argc, char** argv) {
  // OpenMP's idle workers spin before they sleep, which on a busy machine stalls the
  // thread counts above the free cores; restart with sleeping workers unless the caller
  // chose a policy (the variable is read when OpenMP starts).
  if (std::getenv("OMP_WAIT_POLICY") == nullptr) {
    setenv("OMP_WAIT_POLICY", "PASSIVE", 1);
    execv("/proc/self/exe", argv);
    std::perror("restart with OMP_WAIT_POLICY=PASSIVE");
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
