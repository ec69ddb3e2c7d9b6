// The insights page over 100,000 dictations spread over three years in 30 applications:
// the dashboard record (totals, speaking rate, latency percentiles, streaks, top
// applications, meeting statistics) and the two-year monthly series. Each reports its
// median latency over repetitions.
#include <benchmark/benchmark.h>

#include <array>
#include <random>

#include <fmt/format.h>

#include "bench/scratch_store.h"
#include "storage/db.h"
#include "storage/history.h"
#include "storage/insights.h"

namespace {

constexpr int kEntries = 100'000;

class Usage {
 public:
  Usage() {
    std::mt19937 rng(11);
    const auto start = std::chrono::sys_days{std::chrono::year{2023} / 1 / 1};
    auto filled = store_.db().with_transaction([&](storage::db::Connection& c) -> std::expected<void, std::string> {
      for (int i = 0; i < kEntries; ++i) {
        const int words = std::uniform_int_distribution<int>(3, 80)(rng);
        std::string text;
        for (int w = 0; w < words; ++w) text += w ? " word" : "word";
        auto e = storage::db::new_transcript_entry(
            {.text = std::move(text),
             .backend = "native",
             .pipeline_ms = std::uniform_int_distribution<std::int64_t>(150, 2500)(rng),
             .source_app = fmt::format("App {}", std::uniform_int_distribution<int>(0, 29)(rng)),
             .created_at = start + std::chrono::minutes(i * 15),
             .asr_seconds = 0.4,
             .speech_seconds = words / 2.5});
        if (auto r = storage::db::insert_transcript_row_tx(c, e); !r) return r;
      }
      return {};
    });
    if (!filled) throw std::runtime_error(filled.error());
    if (auto r = store_.db().recompute_daily_stats(); !r) throw std::runtime_error(r.error());
    store_.db().checkpoint();
  }
  storage::db::Database& db() { return store_.db(); }

 private:
  bench::ScratchStore store_{"insights-bench"};
};

Usage& usage() {
  static Usage u;
  return u;
}

void BM_Insights(benchmark::State& state) {
  auto& db = usage().db();
  for (auto _ : state) {
    auto r = storage::db::insights(db);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}

void BM_MonthlySeries24(benchmark::State& state) {
  auto& db = usage().db();
  for (auto _ : state) {
    auto r = storage::db::monthly_series(db, 24);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}

BENCHMARK(BM_Insights)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)->MinTime(0.5);
BENCHMARK(BM_MonthlySeries24)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
