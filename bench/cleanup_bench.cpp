// Text cleanup of a long take: thirty minutes of speech is about 4,500 words. The
// self-corrections, the snippet expansion and the whole pipeline at the default level
// each run on the take path between the key release and the paste.
#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <string>

#include "dictation/cleanup.h"
#include "dictation/self_correct.h"
#include "dictation/snippets.h"

namespace {

// Everyday clauses with the habits the cleanup removes: fillers between commas,
// hesitations, and a correction now and then.
std::string long_take(std::size_t words) {
  static constexpr std::array<std::string_view, 12> kClauses = {
      "we should review the budget on Monday,",  "um, the report is, like, almost done.",
      "send it to Anna, no wait, to Ben.",       "I think the launch is fine",
      "basically, we need two more days.",       "the call is at 3, sorry i meant 4.",
      "he said \u201cyes, like, fine\u201d and left.", "uh so the plan is simple:",
      "book the room for Friday actually Saturday", "my addr is on the form,",
      "and then we ship it.",                    "you know, it works."};
  std::mt19937 rng(7);
  std::string out;
  std::size_t count = 0;
  while (count < words) {
    std::string_view clause = kClauses[rng() % kClauses.size()];
    out += clause;
    out += ' ';
    for (char ch : clause) count += ch == ' ' ? 1 : 0;
    ++count;
  }
  return out;
}

const std::string& take() {
  static const std::string text = long_take(4500);
  return text;
}

void BM_CleanBacktrack(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(dictation::clean_backtrack(take()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * take().size()));
}
BENCHMARK(BM_CleanBacktrack)->Unit(benchmark::kMillisecond);

void BM_ExpandSnippets(benchmark::State& state) {
  const std::vector<dictation::snippets::SnippetRule> rules = {
      {"addr", "12 Main Street"}, {"sig", "Sam"}, {"zoom link", "https://example.com/j/1"}, {"eta", "end of day"}};
  for (auto _ : state)
    benchmark::DoNotOptimize(
        dictation::snippets::expand_snippets(take(), rules, dictation::snippets::SnippetScope::Inline));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * take().size()));
}
BENCHMARK(BM_ExpandSnippets)->Unit(benchmark::kMillisecond);

void BM_PipelineMedium(benchmark::State& state) {
  const dictation::Pauses pauses;
  for (auto _ : state)
    benchmark::DoNotOptimize(dictation::run_cleanup_structured_traced(
        take(), dictation::CleanupLevel::Medium, platform::focus::DictationMode::Email,
        dictation::structure::StructureFormat::Plain, storage::polish_style::Style::Default, pauses));
}
BENCHMARK(BM_PipelineMedium)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
