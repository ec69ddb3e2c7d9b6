// The history page over 100,000 dictations: a search for a one-letter prefix (the
// worst a user typing their first key causes), a two-word search, and a page far down
// the plain listing. Each reports its median latency over repetitions.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "storage/db.h"
#include "storage/history.h"

namespace {

constexpr int kEntries = 100'000;
constexpr std::int64_t kPageSize = 200;

// Sentences built from everyday dictation phrases, so word frequencies and lengths look
// like real use rather than one repeated line.
std::string dictation(std::mt19937& rng) {
  static constexpr std::array<std::string_view, 24> kOpeners = {
      "Let's", "Can you", "Please", "I think we should", "Remind me to", "We need to", "Don't forget to",
      "Quick note:", "Tomorrow I will", "After lunch,", "Before the call,", "Just to confirm,",
      "Hey team,", "As discussed,", "Could we", "I'd like to", "Maybe we can", "Heads up:",
      "FYI,", "So basically", "Okay so", "Then", "Also", "Finally,"};
  static constexpr std::array<std::string_view, 24> kVerbs = {
      "review", "send", "schedule", "update", "finish", "check", "move", "discuss", "prepare", "share", "book",
      "fix", "write", "call", "plan", "cancel", "approve", "draft", "test", "ship", "merge", "read", "sign",
      "order"};
  static constexpr std::array<std::string_view, 32> kObjects = {
      "the budget", "the quarterly report", "the design doc", "the invoice", "our roadmap", "the contract",
      "the slides", "the release notes", "the budget review", "the hiring plan", "the onboarding checklist",
      "the customer email", "the pull request", "the test results", "the meeting agenda", "the travel booking",
      "the dentist appointment", "the grocery list", "the marketing copy", "the API migration",
      "the server logs", "the GitHub issue", "the project timeline", "the expense report", "the survey",
      "the backlog", "the sprint goals", "the board deck", "the launch checklist", "the vendor quote",
      "the security review", "the birthday gift"};
  static constexpr std::array<std::string_view, 16> kTails = {
      "by Friday", "before noon", "with Sarah", "for the client", "next week", "today", "after the standup",
      "when you get a chance", "tonight", "on Monday", "for the offsite", "with the whole team",
      "as soon as possible", "this afternoon", "before the deadline", "if that works"};
  auto pick = [&](const auto& list) { return list[std::uniform_int_distribution<std::size_t>(0, list.size() - 1)(rng)]; };
  std::string text;
  const int sentences = std::uniform_int_distribution<int>(1, 3)(rng);
  for (int s = 0; s < sentences; ++s) {
    if (!text.empty()) text += ' ';
    text += fmt::format("{} {} {} {}.", pick(kOpeners), pick(kVerbs), pick(kObjects), pick(kTails));
  }
  return text;
}

class HistoryStore {
 public:
  HistoryStore() {
    char tmpl[] = "/tmp/murmel-history-bench-XXXXXX";
    dir_ = mkdtemp(tmpl);
    auto db = storage::db::Database::open(dir_ / storage::db::kFileName);
    if (!db) throw std::runtime_error(db.error());
    db_ = *db;
    std::mt19937 rng(42);
    const auto start = std::chrono::sys_days{std::chrono::year{2022} / 1 / 1};
    auto filled = db_->with_transaction([&](storage::db::Connection& c) -> std::expected<void, std::string> {
      for (int i = 0; i < kEntries; ++i) {
        auto e = storage::db::new_transcript_entry(
            {.text = dictation(rng),
             .backend = "native",
             .pipeline_ms = 400 + i % 300,
             .created_at = start + std::chrono::minutes(i * 13) + std::chrono::milliseconds(i % 997),
             .asr_seconds = 0.8,
             .speech_seconds = 4.5});
        if (auto r = storage::db::insert_transcript_row_tx(c, e); !r) return r;
      }
      return {};
    });
    if (!filled) throw std::runtime_error(filled.error());
    db_->checkpoint();
    // A cursor 90% of the way down the listing.
    auto page = storage::db::list_transcripts_page(*db_, kEntries * 9 / 10, std::nullopt, std::nullopt);
    if (!page || page->empty()) throw std::runtime_error("listing the bench store failed");
    deep_ = storage::db::HistoryCursor{page->back().created_at, page->back().id};
  }
  ~HistoryStore() {
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  storage::db::Database& db() { return *db_; }
  const storage::db::HistoryCursor& deep_cursor() const { return deep_; }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<storage::db::Database> db_;
  storage::db::HistoryCursor deep_;
};

HistoryStore& store() {
  static HistoryStore s;
  return s;
}

void run_page(benchmark::State& state, std::optional<std::string_view> query,
              std::optional<storage::db::HistoryCursor> cursor) {
  auto& s = store();
  for (auto _ : state) {
    auto page = storage::db::list_transcripts_page(s.db(), kPageSize, query, cursor);
    if (!page) {
      state.SkipWithError(page.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(page->size());
  }
}

void BM_SearchOneLetterPrefix(benchmark::State& state) { run_page(state, "b", std::nullopt); }
void BM_SearchTwoWords(benchmark::State& state) { run_page(state, "budget review", std::nullopt); }
void BM_DeepCursorPage(benchmark::State& state) { run_page(state, std::nullopt, store().deep_cursor()); }

BENCHMARK(BM_SearchOneLetterPrefix)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_SearchTwoWords)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_DeepCursorPage)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
