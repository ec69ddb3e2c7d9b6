// Opening the store: the whole preparation, including the rebuild of every day's
// statistics, over a history of 100,000 dictations.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "base/timefmt.h"
#include "storage/db.h"

namespace {

constexpr int kRows = 100'000;

// A store with kRows transcripts spread over about three years, made once per run.
class HistoryStore {
 public:
  HistoryStore() {
    char tmpl[] = "/tmp/murmel-db-open-bench-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ / storage::db::kFileName;
    auto db = storage::db::Database::open(path_);
    if (!db) throw std::runtime_error(db.error());
    auto filled = (*db)->with_transaction([](storage::db::Connection& c) -> std::expected<void, std::string> {
      auto st = c.prepare(
          "INSERT INTO transcripts (id, text, word_count, asr_seconds, speech_seconds, pipeline_ms, created_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
      if (!st) return std::unexpected(st.error());
      const auto start = std::chrono::sys_days{std::chrono::year{2023} / 1 / 1};
      for (int i = 0; i < kRows; ++i) {
        auto created = start + std::chrono::minutes(i * 15) + std::chrono::milliseconds(i % 1000);
        if (auto b = st->bind(base::timefmt::uuid_v4(), "a dictated sentence of a few words", 7, 1.25, 3.5, 420,
                              storage::db::format_dt(created));
            !b)
          return std::unexpected(b.error());
        if (auto r = st->run(); !r) return std::unexpected(r.error());
        st->reset();
      }
      return {};
    });
    if (!filled) throw std::runtime_error(filled.error());
    (*db)->checkpoint();
  }
  ~HistoryStore() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path dir_, path_;
};

void BM_OpenStoreWith100kTranscripts(benchmark::State& state) {
  static HistoryStore store;
  for (auto _ : state) {
    auto db = storage::db::Database::open(store.path());
    if (!db) {
      state.SkipWithError(db.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(db->get());
  }
  state.counters["rows"] = kRows;
}
BENCHMARK(BM_OpenStoreWith100kTranscripts)->Unit(benchmark::kMillisecond);

void BM_RecomputeDailyStats(benchmark::State& state) {
  static HistoryStore store;
  auto db = storage::db::Database::open(store.path());
  if (!db) {
    state.SkipWithError(db.error().c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize((*db)->recompute_daily_stats());
}
BENCHMARK(BM_RecomputeDailyStats)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
