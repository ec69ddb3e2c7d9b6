#pragma once
// What a benchmark of one engine family needs around its synthetic model: the file
// written on first use and removed at exit, the model loaded once through the C
// interface as the application loads it, one timed run per iteration with the usual
// counters, and a start under the program's OpenMP waiting.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "base/openmp_waiting.h"
#include "bench/peak_memory.h"
#include "bench/streamed_model_writer.h"
#include "transcribe.h"

namespace bench::bench_engine {

// A model file under the temporary folder, written by `fill` and removed when destroyed.
struct ModelFile {
  ModelFile(const std::string& name, const std::function<void(bench_model::ModelWriter&)>& fill)
      : path(std::filesystem::temp_directory_path() / name) {
    bench_model::ModelWriter w;
    fill(w);
    w.write(path);
  }
  ~ModelFile() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  ModelFile(const ModelFile&) = delete;
  ModelFile& operator=(const ModelFile&) = delete;
  std::filesystem::path path;
};

struct ModelFree {
  void operator()(transcribe_model* m) const { transcribe_model_free(m); }
};
struct SessionFree {
  void operator()(transcribe_session* s) const { transcribe_session_free(s); }
};
using OwnedModel = std::unique_ptr<transcribe_model, ModelFree>;

inline void quiet_log(transcribe_log_level level, const char* text, void*) {
  if (level == TRANSCRIBE_LOG_ERROR) std::fprintf(stderr, "%s\n", text);
}

// The engine's model of `file`, or null after the error was logged.
inline OwnedModel load(const ModelFile& file) {
  transcribe_log_set(&quiet_log, nullptr);
  transcribe_model* raw = nullptr;
  transcribe_model_load_file(file.path.c_str(), nullptr, &raw);
  return OwnedModel(raw);
}

// The words of the session's text: the tokens a run decoded, for vocabularies whose
// word pieces each start a word.
inline int word_count(transcribe_session* s) {
  std::istringstream words(transcribe_full_text(s));
  std::string word;
  int n = 0;
  while (words >> word) ++n;
  return n;
}

// Runs `seconds` of synthetic audio once per iteration on a session of `threads`
// threads and `n_ctx` positions (0: the model's own). `tokens_of` says how many tokens
// a run decoded from its status. Counters: RTF, encode_ms, decode_ms, tokens,
// ms_per_token and peak_MiB. `params` (may be null) go to every run.
inline void run_audio(benchmark::State& state, transcribe_model* m, int seconds, int threads, int32_t n_ctx,
                      const std::function<int(transcribe_status, transcribe_session*)>& tokens_of,
                      const transcribe_run_params* params = nullptr) {
  if (m == nullptr) {
    state.SkipWithError("model load failed");
    return;
  }
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  sp.n_ctx = n_ctx;
  transcribe_session* raw = nullptr;
  if (transcribe_session_init(m, &sp, &raw) != TRANSCRIBE_OK) {
    state.SkipWithError("session init failed");
    return;
  }
  std::unique_ptr<transcribe_session, SessionFree> session(raw);
  const std::vector<float> pcm = bench_model::speechlike_audio(seconds);
  peak_memory::reset();
  double encode = 0, decode = 0;
  int tokens = 0;
  for (auto _ : state) {
    const transcribe_status st = transcribe_run(raw, pcm.data(), static_cast<int32_t>(pcm.size()), params);
    if (st != TRANSCRIBE_OK && st != TRANSCRIBE_ERR_OUTPUT_TRUNCATED) {
      state.SkipWithError("run failed");
      return;
    }
    transcribe_timings t;
    transcribe_timings_init(&t);
    transcribe_get_timings(raw, &t);
    encode += t.encode_ms;
    decode += t.decode_ms;
    tokens = tokens_of(st, raw);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["RTF"] = benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
  state.counters["encode_ms"] = encode / n;
  state.counters["decode_ms"] = decode / n;
  state.counters["tokens"] = tokens;
  state.counters["ms_per_token"] = tokens > 0 ? decode / n / tokens : 0.0;
  state.counters["peak_MiB"] = peak_memory::peak_mib();
  state.SetLabel(transcribe_model_backend(m));
}

// Runs the benchmarks registered in this program with its command line.
inline int run_registered(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// The speech engine's OpenMP workers wait as the program's do (base/openmp_waiting.h)
// unless the caller chose otherwise: the variables are read when OpenMP starts, so the
// program restarts itself; then it runs the registered benchmarks.
inline int main_with_program_openmp(int argc, char** argv) {
  if (base::openmp_waiting::choose()) {
    execv("/proc/self/exe", argv);
    std::perror("restart with the program's OpenMP waiting");
  }
  return run_registered(argc, argv);
}

// The polish sidecar's own waiting, which sleeps at once: the variable is read when
// OpenMP starts, so the program restarts itself with it unless the caller chose a
// policy; then it runs the registered benchmarks.
inline int main_with_passive_openmp(int argc, char** argv) {
  if (std::getenv("OMP_WAIT_POLICY") == nullptr) {
    setenv("OMP_WAIT_POLICY", "PASSIVE", 1);
    execv("/proc/self/exe", argv);
    std::perror("restart with OMP_WAIT_POLICY=PASSIVE");
  }
  return run_registered(argc, argv);
}

}  // namespace bench::bench_engine
