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
#include <vector>

#include "bench/engine_bench.h"
#include "bench/streamed_model_writer.h"
#include "engine/core/engine.h"
#include "engine/core/registry.h"
#include "transcribe.h"

namespace ctc_bench {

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

}  // namespace ctc_bench
