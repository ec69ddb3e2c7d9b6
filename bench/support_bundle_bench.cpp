// The support bundle at its largest: five log files well over the 512 KiB each entry
// keeps, cut and redacted line by line (the preview's cost), then the prepared bundle
// written as a stored ZIP (the send's cost).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "support/support.h"

namespace {

namespace fs = std::filesystem;

std::string log_text(std::size_t bytes, int file) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i)
    out += fmt::format("[2026-12-{:02}T08:{:02}:{:02}Z INFO  murmel::startup] startup: swept {} stale voice wav(s) "
                       "from recordings dir /home/ana/x/{}.wav\n",
                       10 + file, i / 60 % 60, i % 60, i % 7, i);
  return out;
}

support::BundleInputs worst_case() {
  support::BundleInputs in;
  in.crash_summary = "No crashes recorded.\n";
  in.environment = support::environment_block("Debian GNU/Linux 12 (bookworm) (6.1.0)", "x86_64");
  in.permissions = "accessibility: true\n";
  in.models = "selected_asr_model: m\n";
  in.account = "ana";
  in.generated = support::Clock::now();
  for (int f = 0; f < 5; ++f)
    in.logs.emplace_back(std::string(support::log_file_names()[static_cast<std::size_t>(f)]),
                         log_text(2 * support::kLogEntryCap, f));
  return in;
}

void BM_PrepareFiveFullLogs(benchmark::State& state) {
  const auto in = worst_case();
  for (auto _ : state) {
    auto copy = in;
    benchmark::DoNotOptimize(support::prepare("0.1.0", std::move(copy)));
  }
}
BENCHMARK(BM_PrepareFiveFullLogs)->Unit(benchmark::kMillisecond);

void BM_WriteZipOfFiveFullLogs(benchmark::State& state) {
  const auto bundle = support::prepare("0.1.0", worst_case());
  const fs::path dir = fs::temp_directory_path() / fmt::format("murmel-zip-bench-{}", ::getpid());
  fs::create_directories(dir);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto written = support::write_zip(dir / bundle.file_name, bundle.entries, bundle.generated);
    if (!written) {
      state.SkipWithError(written.error().c_str());
      break;
    }
    bytes = *written;
  }
  state.counters["zip_bytes"] = static_cast<double>(bytes);
  fs::remove_all(dir);
}
BENCHMARK(BM_WriteZipOfFiveFullLogs)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
