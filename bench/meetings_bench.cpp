// Meeting search over a library of 1,000 meetings of 500 transcript segments each (about
// a year of daily hour-long calls): a one-word search, a two-word search, a one-letter
// prefix (the first key a user types), the same search answered by the plain fallback,
// and the listing without a query. Each reports its median latency over repetitions.
#include <benchmark/benchmark.h>

#include <array>
#include <random>

#include <fmt/format.h>

#include "bench/scratch_store.h"
#include "storage/db.h"
#include "storage/meeting_segments.h"
#include "storage/meetings_store.h"

namespace {

constexpr int kMeetings = 1'000;
constexpr int kSegmentsPerMeeting = 500;
constexpr std::int64_t kPageSize = 100;  // what the meetings page asks for

std::string sentence(std::mt19937& rng) {
  static constexpr std::array<std::string_view, 40> kWords = {
      "so", "we", "need", "to", "ship", "the", "release", "before", "friday", "budget", "review", "customer",
      "feedback", "roadmap", "design", "hiring", "plan", "okay", "yeah", "think", "maybe", "next", "week",
      "numbers", "quarter", "launch", "migration", "server", "latency", "invoice", "contract", "deadline",
      "agenda", "action", "items", "follow", "up", "team", "sprint", "demo"};
  std::string out;
  const int n = std::uniform_int_distribution<int>(6, 18)(rng);
  for (int i = 0; i < n; ++i) {
    if (!out.empty()) out += ' ';
    out += kWords[std::uniform_int_distribution<std::size_t>(0, kWords.size() - 1)(rng)];
  }
  return out;
}

class Library {
 public:
  Library() {
    std::mt19937 rng(7);
    const auto start = std::chrono::sys_days{std::chrono::year{2024} / 1 / 1};
    auto filled = store_.db().with_transaction([&](storage::db::Connection& c) -> std::expected<void, std::string> {
      for (int m = 0; m < kMeetings; ++m) {
        const std::string id = fmt::format("meeting-{:04}", m);
        const std::string at = storage::db::format_dt(start + std::chrono::hours(m * 9));
        auto r = c.execute(
            "INSERT INTO meetings (id, title, started_at, created_at, state, summary) VALUES (?1, ?2, ?3, ?3, "
            "'complete', ?4)",
            id, fmt::format("Call {}", m), at, sentence(rng));
        if (!r) return std::unexpected(r.error());
        std::vector<storage::meetings::NewMeetingSegment> segs;
        for (int s = 0; s < kSegmentsPerMeeting; ++s)
          segs.push_back({s * 7.0, s * 7.0 + 6.5, sentence(rng), 0.9, s % 2});
        if (auto w = storage::db::insert_segments_tx(c, id, segs, at); !w) return w;
      }
      return {};
    });
    if (!filled) throw std::runtime_error(filled.error());
    store_.db().checkpoint();
  }
  storage::db::Database& db() { return store_.db(); }

 private:
  bench::ScratchStore store_{"meetings-bench"};
};

Library& library() {
  static Library lib;
  return lib;
}

void run_search(benchmark::State& state, std::string_view query) {
  auto& db = library().db();
  std::size_t found = 0;
  for (auto _ : state) {
    auto r = storage::db::list_meetings(db, kPageSize, query);
    if (!r) state.SkipWithError(r.error().c_str());
    found = r ? r->size() : 0;
    benchmark::DoNotOptimize(found);
  }
  state.counters["meetings"] = static_cast<double>(found);
}

void BM_SearchOneWord(benchmark::State& state) { run_search(state, "migration"); }
void BM_SearchTwoWords(benchmark::State& state) { run_search(state, "invoice deadline"); }
void BM_SearchOneLetter(benchmark::State& state) { run_search(state, "m"); }
void BM_SearchRareWord(benchmark::State& state) { run_search(state, "nowhere"); }
void BM_ListNoQuery(benchmark::State& state) { run_search(state, ""); }

// The plain fallback, as it runs when the full-text index is damaged: the same search
// without the index, on a copy of the statement the store would run.
void BM_SearchPlainFallback(benchmark::State& state) {
  auto& db = library().db();
  for (auto _ : state) {
    auto r = db.with_conn([](storage::db::Connection& c) {
      return c.query_row(
          "SELECT COUNT(*) FROM (SELECT m.id FROM meetings m WHERE m.title LIKE ?1 OR m.summary LIKE ?1 OR m.id IN "
          "(SELECT s.meeting_id FROM meeting_segments s WHERE s.text LIKE ?1 AND s.suppressed_as_echo = 0) "
          "ORDER BY m.started_at DESC LIMIT 100)",
          [](const storage::db::Statement& s) { return s.int64(0); }, "%migration%");
    });
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}

void BM_MeetingTranscriptRead(benchmark::State& state) {
  auto& db = library().db();
  for (auto _ : state) {
    auto r = storage::db::segments_with_echo_flag(db, "meeting-0500", false);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}

#define MEETING_BENCH(fn) \
  BENCHMARK(fn)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)->MinTime(0.5)

MEETING_BENCH(BM_SearchOneWord);
MEETING_BENCH(BM_SearchTwoWords);
MEETING_BENCH(BM_SearchOneLetter);
MEETING_BENCH(BM_SearchRareWord);
MEETING_BENCH(BM_ListNoQuery);
MEETING_BENCH(BM_SearchPlainFallback);
MEETING_BENCH(BM_MeetingTranscriptRead);

}  // namespace

BENCHMARK_MAIN();
