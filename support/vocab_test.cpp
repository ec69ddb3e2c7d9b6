#include "support/vocab.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"

namespace {

support::vocab::Templates index_of(std::vector<std::string_view> lines) {
  return support::vocab::Templates::build(lines);
}

TEST(VocabTemplate, ParseSplitsAtHolesAndLowerCasesTheLiterals) {
  struct Case {
    std::string line;
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      {"failed to load model {}: {e}", {"failed to load model ", ": ", ""}},
      {"{} ms", {"", " ms"}},
      {"Size {:>4} KB", {"size ", " kb"}},
      {"{{literal}} {}", {"{literal} ", ""}},
      {"open { never closed", {"open { never closed"}},
      {"lone } brace {x}", {"lone } brace ", ""}},
      {"{a{b} c", {"", " c"}},
      {"ÄRGER {}", {"ärger ", ""}},
      {"", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(support::vocab::Template::parse(c.line).pieces, c.pieces) << c.line;
}

TEST(VocabTemplates, BuildKeepsLinesWithALetterAndIndexesThemByFirstWord) {
  const auto t = index_of({"", "12345", "{} {}", "failed to load {}", "{} ms", "Failed twice", "   ", "\u00e9t\u00e9 {}"});
  ASSERT_EQ(t.templates.size(), 4u);
  EXPECT_EQ(t.by_first_word.at("failed"), (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(t.by_first_word.at("\u00e9t\u00e9"), (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(t.unanchored, (std::vector<std::uint32_t>{1}));
}

TEST(VocabTemplates, ExplainsOnlyOurMessagesWithValuesInTheirHoles) {
  const auto t = index_of({
      "model download attempt failed ({}): {}",
      "support bundle written ({} entries)",
      "saved {} in {} ms",
      "PANIC at {}: {}",
      "Another instance is listening",
      "size={}",
      "{} samples dropped",
      "open {}: {}",
  });
  struct Case {
    std::string line;
    bool explained;
  };
  const std::vector<Case> cases = {
      {"", true},
      {" \t\u00a0 ", true},
      {"Another  instance is LISTENING", true},
      {"another instance is listening now", false},
      {"support bundle written (12 entries)", true},
      {"support bundle written (twelve entries)", false},
      {"saved take.wav in 12.5 ms", true},
      {"saved 3x4 in 12ms ms", true},
      {"saved 12abc in 1 ms", false},
      {"saved \u00e9 in 1 ms", false},
      {"saved my notes in 1 ms", false},
      {"model download attempt failed (https://host.example/any/thing?x=y): \u2039redacted\u203a", true},
      {"open \u2039path\u203a: No such file or directory", true},
      {"open \u2039path\u203a: no SUCH file OR Directory.", true},
      {"open \u2039path\u203a: directory or file no such", false},
      {"open murmel::storage::db: Permission denied", true},
      {"PANIC at app/x.cpp:3:7: \u2039redacted\u203a", true},
      {"PANIC at app/x.cpp:3:7: the user said hello", false},
      {"size=42", false},  // a value glued to the key's first word is not looked up
      {"42 samples dropped", true},
      {"none samples dropped", true},
      {"many samples dropped", false},
  };
  for (const auto& c : cases) EXPECT_EQ(t.explains(c.line), c.explained) << c.line;
}

TEST(VocabTemplates, TheLastHoleSpendsTheBudgetOneSearchPerCharacter) {
  const auto t = index_of({"note {}"});
  EXPECT_TRUE(t.explains("note " + std::string(19'990, '7')));
  EXPECT_FALSE(t.explains("note " + std::string(20'010, '7')));
}

TEST(VocabMatchRest, BacktracksOverEarlierOccurrencesOfANeedle) {
  const std::vector<std::string> pieces = {".", " done"};
  std::uint32_t budget = support::vocab::Templates::kBudget;
  EXPECT_TRUE(support::vocab::match_rest(pieces, "take.wav. done", 0, budget));
  EXPECT_LT(budget, support::vocab::Templates::kBudget);
  budget = 0;
  EXPECT_FALSE(support::vocab::match_rest(pieces, "take.wav. done", 0, budget));
  budget = support::vocab::Templates::kBudget;
  EXPECT_FALSE(support::vocab::match_rest({}, "abc", 4, budget));
  EXPECT_TRUE(support::vocab::match_rest({}, "abc", 3, budget));
}

TEST(VocabForeignPhrases, OneWordListPerErrorTextLongestFirstAndStable) {
  const auto& phrases = support::vocab::foreign_phrases();
  ASSERT_EQ(phrases.size(), support::vocab::OS_ERROR_TEXTS.size());
  for (std::size_t i = 1; i < phrases.size(); ++i) EXPECT_GE(phrases[i - 1].size(), phrases[i].size());
  EXPECT_EQ(phrases.front(), (std::vector<std::string>{"too", "many", "open", "files", "in", "system"}));
  // Equal lengths keep the list's order: "No such process" comes before "Bad file descriptor".
  const auto pos = [&](std::vector<std::string> words) {
    return std::find(phrases.begin(), phrases.end(), words) - phrases.begin();
  };
  EXPECT_LT(pos({"no", "such", "process"}), pos({"bad", "file", "descriptor"}));
  EXPECT_NE(pos({"the", "operation", "couldn't", "be", "completed"}), static_cast<long>(phrases.size()));
}

TEST(VocabText, NormalizeAndWordCore) {
  EXPECT_EQ(base::text::one_line("  a \t b\u2003c\u00a0\n"), "a b c");
  EXPECT_EQ(base::text::one_line("\u3000"), "");
  EXPECT_EQ(support::vocab::lower("\u00c4RGER Stra\u00dfe \u0130"), "\u00e4rger stra\u00dfe i\u0307");
  struct Case {
    std::string token, core;
  };
  const std::vector<Case> cases = {
      {"(\"quoted\")", "quoted"},    {"\u201cfine\u201d\u2026", "fine"}, {"a.b,", "a.b"},
      {"...", ""},                   {"\u2039path\u203a,", "\u2039path\u203a"}, {"don't", "don't"},
      {"`x`;", "x"},                 {"\u2014dash\u2013", "dash"},
  };
  for (const auto& c : cases) EXPECT_EQ(support::vocab::word_core(c.token), c.core) << c.token;
}

TEST(VocabClassifiers, StructuralAndValueShapedTokens) {
  struct Case {
    std::string token;
    bool structural, value;
  };
  const std::vector<Case> cases = {
      {"\u2039path\u203a", true, true},
      {"\u2039redacted-prose:3\u203a.", true, true},
      {"murmel::storage::db", true, true},
      {"app/x.cpp:3:7", true, true},
      {"support/redact.h", true, true},
      {"take.WAV", true, true},
      {"notes.docx", false, false},
      {"12", false, true},
      {"-3.5e7", false, true},
      {"12ms", false, true},
      {"3x4", false, true},
      {"1.5GiB", false, true},
      {"0xDEADBEEF", false, false},
      {"true", false, true},
      {"https://example.com/anything", false, true},
      {"HTTP://EXAMPLE.COM", false, true},
      {"hello", false, false},
      {"\u00e9", false, false},
      {"(--)", false, true},
      {"", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(support::vocab::token_is_structural(c.token), c.structural) << c.token;
    EXPECT_EQ(support::vocab::token_is_value_shaped(c.token), c.value) << c.token;
  }
}

TEST(VocabClassifiers, ModulePathsSourceLocationsAndBacktraceFrames) {
  EXPECT_TRUE(support::vocab::is_module_path("murmel::app::run<T>"));
  EXPECT_FALSE(support::vocab::is_module_path("murmel:app"));
  EXPECT_FALSE(support::vocab::is_module_path("a::b c"));
  struct Case {
    std::string text;
    bool location;
  };
  const std::vector<Case> locations = {
      {"app/x.cpp:3:7", true}, {"x.cpp", true},      {"x.cpp:", false},      {"x.cpp:3:", false},
      {"x.cpp:a", false},      {"x.docx", false},    {"no_dot", false},      {"cpp", false},
      {"a b.cpp", false},      {"/home/x.json", true}, {"v1.2.3", false},    {"x.cpp.bak:3", false},
  };
  for (const auto& c : locations) EXPECT_EQ(support::vocab::is_source_location(c.text), c.location) << c.text;
  const std::vector<Case> frames = {
      {"   3: murmel::app::run", true},
      {"  12: murmel::x::y  ", true},
      {"12345: murmel::x", false},
      {"3: not a path", false},
      {"at app/main.cpp:12:5", true},
      {"at app/main.cpp", false},
      {"at somewhere:12", false},
      {": murmel::x", false},
  };
  for (const auto& c : frames) EXPECT_EQ(support::vocab::is_backtrace_frame(c.text), c.location) << c.text;
}

// The compiled-in vocabulary is our own sources' text: real log templates are there,
// literals of tests are not, and every line is already in normal form.
TEST(VocabCorpus, HoldsTheProgramsOwnTemplatesInNormalForm) {
  ASSERT_FALSE(support::vocab::CORPUS.empty());
  ASSERT_TRUE(support::vocab::CORPUS.ends_with('\n'));
  auto has_line = [](std::string_view line) {
    return support::vocab::CORPUS.starts_with(std::string(line) + "\n") ||
           support::vocab::CORPUS.find("\n" + std::string(line) + "\n") != std::string_view::npos;
  };
  for (auto line : {"PANIC at {}: {}", "file logging \u2192 {}", "model download attempt failed ({}): {}",
                    "{} duration {}_ms={}", "{} amount {}={}"})
    EXPECT_TRUE(has_line(line)) << line;
  EXPECT_FALSE(has_line("zq literal kept only by a test file")) << "test sources leaked into the vocabulary";
  std::size_t start = 0;
  while (start < support::vocab::CORPUS.size()) {
    const auto nl = support::vocab::CORPUS.find('\n', start);
    const std::string_view line = support::vocab::CORPUS.substr(start, nl - start);
    ASSERT_EQ(base::text::one_line(line), line);
    start = nl + 1;
  }
}

// Whatever our code logs, with numbers and file names in the holes, is explained: the
// only exception is a hole glued to the first word, which lookup by first word misses.
TEST(VocabCorpus, EveryTemplateFilledWithValuesIsExplained) {
  const support::vocab::Templates& index = support::vocab::templates();
  ASSERT_GT(index.templates.size(), 1000u);
  std::size_t checked = 0;
  for (const auto& t : index.templates) {
    const std::string& first = t.pieces.front();
    const bool glued = t.pieces.size() > 1 && !first.empty() && base::text::words(first).size() == 1 &&
                       base::text::one_line(first) == first;
    if (glued) continue;
    std::string line = first;
    for (std::size_t i = 1; i < t.pieces.size(); ++i) {
      line += i % 2 ? "42" : "take.wav";
      line += t.pieces[i];
    }
    EXPECT_TRUE(index.explains(line)) << line;
    ++checked;
  }
  EXPECT_GT(checked, 1000u);
}

}  // namespace
