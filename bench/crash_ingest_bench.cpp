// Crash ingestion at start-up, which start-up waits for: the worst case the read bounds
// allow, a full 4 MiB of log in each of the five log files (a few panics among ordinary
// lines). Measured per ingest over unchanged evidence, as
// every launch after the first sees it: every row is already in the store.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include <fmt/format.h>

#include "bench/scratch_store.h"
#include "support/crash.h"

namespace {

namespace fs = std::filesystem;

std::string log_text(std::size_t bytes, int file) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) {
    if (i % 5000 == 4999)
      out += fmt::format("[2026-12-{:02}T08:{:02}:{:02}Z ERROR murmel::logging] PANIC at dictation/take.cpp:{}:12: "
                         "take failed\nbacktrace:\n   0: murmel(+0x1a2b3c)\n",
                         10 + file, i / 60 % 60, i % 60, i);
    else
      out += fmt::format("[2026-12-{:02}T08:{:02}:{:02}Z INFO  murmel::startup] startup: swept {} stale voice wav(s) "
                         "from recordings dir\n",
                         10 + file, i / 60 % 60, i % 60, i % 7);
  }
  out.resize(bytes);
  return out;
}

void BM_IngestUnchangedEvidence(benchmark::State& state) {
  bench::ScratchStore store("crash-ingest");
  const fs::path dir = store.dir();
  const fs::path logs = dir / "logs";
  fs::create_directories(logs);
  for (int f = 0; f < 5; ++f)
    std::ofstream(logs / std::string(support::crash::kLogFiles[f]), std::ios::binary)
        << log_text(support::crash::kLogReadLimit, f);
  support::crash::ingest(store.db(), logs);  // the first launch records them
  for (auto _ : state) benchmark::DoNotOptimize(support::crash::ingest(store.db(), logs));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(5 * support::crash::kLogReadLimit));
}
BENCHMARK(BM_IngestUnchangedEvidence)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
