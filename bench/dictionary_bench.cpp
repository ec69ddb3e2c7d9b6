// The user dictionary on a take's path, with 5,000 terms of which 1,500 are rewrite
// rules: the dictionary stage of the cleanup on a short and a long take (each call also
// counts the rules it used), the recognition hint read before a decode, and the
// correction diff at its largest (800 words against 800).
#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "base/timefmt.h"
#include "bench/scratch_store.h"
#include "storage/db.h"
#include "storage/dictionary.h"
#include "storage/vocab_corrections.h"

namespace {

constexpr int kTerms = 5'000;
constexpr int kRules = 1'500;

// Words of an everyday take; every tenth is a rule term ("term17x" and so on).
std::string take(std::mt19937& rng, int words) {
  static constexpr std::array<std::string_view, 16> kWords = {
      "please", "send", "the", "report", "to", "the", "team", "before", "lunch", "and", "check", "whether",
      "the", "deploy", "went", "fine"};
  std::string text;
  for (int i = 0; i < words; ++i) {
    if (i) text += ' ';
    if (i % 10 == 5)
      text += fmt::format("term{}x", std::uniform_int_distribution<int>(0, kRules - 1)(rng));
    else
      text += kWords[static_cast<std::size_t>(i) % kWords.size()];
  }
  return text + ".";
}

// The dictionary every case reads, filled once.
bench::ScratchStore& store_with_terms() {
  static bench::ScratchStore s("dictionary-bench");
  static const bool filled = [] {
    auto r = s.db().with_transaction([&](storage::db::Connection& c) -> std::expected<void, std::string> {
      for (int i = 0; i < kTerms; ++i) {
        const bool rule = i < kRules;
        auto w = c.execute(
            "INSERT INTO dictionary (id, term, preferred, hits, created_at, source, starred) "
            "VALUES (?1, ?2, ?3, ?4, ?5, 'manual', ?6)",
            base::timefmt::uuid_v4(), rule ? fmt::format("term{}x", i) : fmt::format("Product{}", i),
            rule ? std::optional<std::string>(fmt::format("Term-{}", i)) : std::nullopt, i % 97,
            fmt::format("2025-01-01T00:00:{:02}+00:00", i % 60), i % 50 == 0);
        if (!w) return std::unexpected(w.error());
      }
      return {};
    });
    if (!r) throw std::runtime_error(r.error());
    s.db().checkpoint();
    return true;
  }();
  (void)filled;
  return s;
}

storage::db::Database& store() {
  return store_with_terms().db();
}

void BM_ApplyDictionary(benchmark::State& state) {
  std::mt19937 rng(7);
  const std::string text = take(rng, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto out = storage::db::apply_dictionary(store(), text);
    if (!out) state.SkipWithError(out.error().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(fmt::format("{} terms, {} rules, {}-word take", kTerms, kRules, state.range(0)));
}
BENCHMARK(BM_ApplyDictionary)->Arg(40)->Arg(400)->Unit(benchmark::kMicrosecond);

void BM_BiasTerms(benchmark::State& state) {
  for (auto _ : state) {
    auto terms = storage::db::bias_terms(store(), 64);
    if (!terms || terms->size() != 64) state.SkipWithError("bias list");
    benchmark::DoNotOptimize(terms);
  }
  state.SetLabel(fmt::format("{} terms, n = 64", kTerms));
}
BENCHMARK(BM_BiasTerms)->Unit(benchmark::kMicrosecond);

void BM_DiffCorrectionsLargest(benchmark::State& state) {
  std::mt19937 rng(11);
  const std::string stored = take(rng, 800);
  const std::string edited = take(rng, 800);
  for (auto _ : state) benchmark::DoNotOptimize(storage::db::diff_corrections(stored, edited));
  state.SetLabel("800 words against 800");
}
BENCHMARK(BM_DiffCorrectionsLargest)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
