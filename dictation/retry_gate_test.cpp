#include "dictation/retry_gate.h"

#include <gtest/gtest.h>

#include "base/logging.h"
#include "base/text.h"

namespace dictation::take {
namespace {

std::string numbered(int count, std::string_view stem = "word") {
  std::string out;
  for (int i = 0; i < count; ++i) out += fmt::format("{}{}{} ", stem, i, i % 2 ? "," : "");
  return out;
}

TEST(RetryGateTest, CollapsesAShortLoopOnlyWhenTwentyDistinctWordsFollow) {
  struct Case {
    std::string name;
    std::string text;
    GateVerdict verdict;
    std::string after;  // empty: unchanged
    std::string log;
  };
  const std::string twenty = numbered(20);
  const std::string nineteen = numbered(19);
  const std::vector<Case> cases = {
      {"clean text", "send the report before noon please", {}, "", ""},
      {"loop then twenty words",
       "okay okay okay okay " + twenty,
       {false, true},
       "okay " + std::string(base::text::trim(twenty)),
       "collapsed a short loop"},
      // Case and surrounding ASCII punctuation do not break a run.
      {"loop running into other cases",
       "okay okay okay okay OKAY, " + twenty,
       {false, true},
       "okay " + std::string(base::text::trim(twenty)),
       "collapsed a short loop"},
      {"loop then nineteen words", "okay okay okay okay " + nineteen, {true, false}, "", "rejected degenerate output"},
      {"endless loop",
       "the the the the the the the the the the the the the the the the",
       {true, false},
       "",
       "rejected degenerate output"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::logging::ScopedCapture logs;
    std::string text = c.text;
    EXPECT_EQ(retry_gate(text), c.verdict);
    EXPECT_EQ(text, c.after.empty() ? c.text : c.after);
    if (!c.log.empty()) { EXPECT_TRUE(logs.contains(c.log)); }
  }
}

// A loop that starts late is cut off; the words before it stay.
TEST(RetryGateTest, TruncatesALateLoopAndRejectsAnEarlyOne) {
  const std::string head = numbered(14, "w");
  std::string text = head + "la la la la la la la la la la la la la la";
  base::logging::ScopedCapture logs;
  EXPECT_EQ(retry_gate(text), (GateVerdict{false, true}));
  EXPECT_EQ(base::text::words(text).size(), 14u);
  EXPECT_TRUE(logs.contains("truncated degenerate tail"));

  std::string early = "w1 w2 w3 la la la la la la la la la la la la la la la la la";
  EXPECT_TRUE(retry_gate(early).rejected);
  EXPECT_EQ(gated_words(early), "");
  EXPECT_EQ(std::string(kGateRejected), "Murmel couldn't make sense of that clip — try dictating it again");
}

TEST(RetryGateTest, RunLengthComparesWithoutCaseAndAsciiPunctuation) {
  auto run = [](std::string_view text) { return run_len(base::text::words(text)); };
  EXPECT_EQ(run(""), 0u);
  EXPECT_EQ(run("... ... ..."), 1u);
  EXPECT_EQ(run("Hi, hi! \"HI\" ho hi"), 3u);
  EXPECT_EQ(run("héllo HÉLLO"), 2u);
}

TEST(RetryGateTest, SavedWordsPrefersTheTextThatReachesFurthest) {
  struct Case {
    std::string name;
    std::optional<std::string> partial;
    std::optional<std::string> attempt;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"neither", std::nullopt, std::nullopt, std::nullopt},
      {"partial only", "  one two three ", std::nullopt, "one two three"},
      {"attempt only", std::nullopt, "one two", "one two"},
      {"partial is a prefix of the attempt", "One two,", "one two three", "one two three"},
      {"attempt is a prefix of the partial", "one two three four", "one two", "one two three four"},
      {"unrelated, same length: the attempt", "one two three", "four five six", "four five six"},
      {"unrelated, attempt shorter: the partial", "one two three", "four five", "one two three"},
      {"rejected attempt does not count", "one two", "the the the the the the the the the the the the the the",
       "one two"},
      {"blank partial", "   ", "one", "one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storage::db::FailedDictation row;
    row.partial_text = c.partial;
    row.attempt_text = c.attempt;
    EXPECT_EQ(saved_words(row), c.want);
  }
  EXPECT_TRUE(extends("Don't stop me now", "don't STOP"));
  EXPECT_TRUE(extends("one", ""));
  EXPECT_FALSE(extends("", ""));
  EXPECT_FALSE(extends("one two", "one two"));
}

}  // namespace
}  // namespace dictation::take
