#pragma once
// What the CTC encoder benchmarks (sensevoice, medasr) share: a model written to a
// temporary file and loaded on the CPU, real-time factor runs, four utterances batched
// against four single runs, and a main that restarts with sleeping OpenMP workers.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bench/engine_bench.h"
#include "bench/family_bench.h"
#include "bench/streamed_model_writer.h"
#include "engine/core/engine.h"
#include "engine/core/registry.h"
#include "transcribe.h"

namespace bench::ctc_bench {

struct Fixture {
  std::string path;
  transcribe_model* model = nullptr;
  explicit Fixture(std::string file) : path(std::move(file)) {
    transcribe_model_load_params lp;
    transcribe_model_load_params_init(&lp);
    lp.backend = TRANSCRIBE_BACKEND_CPU;
    if (transcribe_model_load_file(path.c_str(), &lp, &model) != TRANSCRIBE_OK) std::abort();
  }
  ~Fixture() {
    transcribe_model_free(model);
    std::filesystem::remove(path);
  }
  transcribe_session* session(int threads) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = threads;
    transcribe_session* s = nullptr;
    if (transcribe_session_init(model, &sp, &s) != TRANSCRIBE_OK) std::abort();
    return s;
  }
};

// range 0: seconds of audio, range 1: session threads. "rtf" is run time / audio time.
inline void run(benchmark::State& state, Fixture& f) {
  const int seconds = static_cast<int>(state.range(0));
  transcribe_session* s = f.session(static_cast<int>(state.range(1)));
  const auto pcm = bench_model::speechlike_audio(seconds);
  for (auto _ : state) {
    if (transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr) != TRANSCRIBE_OK) std::abort();
  }
  state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()) * seconds,
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  transcribe_session_free(s);
}

// Four 10 s utterances of slightly different lengths (so the batch pads); range 0:
// threads, range 1: 1 for one batch, 0 for four single runs.
inline void four_utterances(benchmark::State& state, Fixture& f, const transcribe::Arch& arch) {
  transcribe_session* s = f.session(static_cast<int>(state.range(0)));
  std::vector<std::vector<float>> pcm;
  const float* ptrs[4];
  int lens[4];
  for (int i = 0; i < 4; ++i) {
    pcm.push_back(bench_model::speechlike_audio(10));
    pcm.back().resize(pcm.back().size() - static_cast<size_t>(i) * 1600);
  }
  for (int i = 0; i < 4; ++i) {
    ptrs[i] = pcm[static_cast<size_t>(i)].data();
    lens[i] = static_cast<int>(pcm[static_cast<size_t>(i)].size());
  }
  for (auto _ : state) {
    if (state.range(1) == 1) {
      s->batch_results.clear();
      if (arch.run_batch(s, ptrs, lens, 4, nullptr) != TRANSCRIBE_OK) std::abort();
    } else {
      for (int i = 0; i < 4; ++i) {
        if (transcribe_run(s, ptrs[i], lens[i], nullptr) != TRANSCRIBE_OK) std::abort();
      }
    }
  }
  transcribe_session_free(s);
}

inline int main(int argc, char** argv) {
  transcribe_log_set([](transcribe_log_level, const char*, void*) {}, nullptr);
  return bench_engine::main_with_program_openmp(argc, argv);
}

// The model `fill` writes, in a file of the temporary folder named after `name` and this
// process.
inline std::string write_temp_model(const std::string& name, void (*fill)(bench_model::ModelWriter&)) {
  const auto path = std::filesystem::temp_directory_path() / (name + "_bench_" + std::to_string(::getpid()) + ".gguf");
  bench_model::ModelWriter w;
  fill(w);
  w.write(path);
  return path.string();
}

// Registers BM_Run (10 s and 30 s of audio on 2 and 8 threads) and BM_FourUtterances (2
// and 8 threads, batched or not) on the model `fill` writes, loaded on first use, two
// timed iterations each, then runs them as main does.
inline int main(int argc, char** argv, const std::string& name, void (*fill)(bench_model::ModelWriter&),
                const transcribe::Arch& arch) {
  const auto fixture = [name, fill]() -> Fixture& {
    static Fixture f(write_temp_model(name, fill));
    return f;
  };
  benchmark::RegisterBenchmark("BM_Run", [fixture](benchmark::State& state) { run(state, fixture()); })
      ->Args({10, 2})
      ->Args({10, 8})
      ->Args({30, 2})
      ->Args({30, 8})
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(2);
  benchmark::RegisterBenchmark("BM_FourUtterances",
                               [fixture, &arch](benchmark::State& state) { four_utterances(state, fixture(), arch); })
      ->ArgsProduct({{2, 8}, {0, 1}})
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(2);
  return main(argc, argv);
}

// A unigram vocabulary of `n` plain pieces ("p0", "p1", ...).
inline void write_numbered_pieces(gguf_context* g, int n) {
  std::vector<std::string> pieces;
  for (int i = 0; i < n; ++i) pieces.push_back("p" + std::to_string(i));
  gguf_set_val_str(g, "tokenizer.ggml.model", "unigram");
  bench_model::Keys{g}.strs("tokenizer.ggml.tokens", pieces);
}

}  // namespace bench::ctc_bench
