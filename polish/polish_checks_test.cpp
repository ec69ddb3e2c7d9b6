#include "polish/polish_checks.h"

#include <gtest/gtest.h>

#include "base/logging.h"

namespace polish {
namespace {

std::uint64_t count_of(std::string_view reason) {
  for (const auto& [r, n] : polish_skip_counts())
    if (r == reason) return n;
  return 0;
}

// Which rule a rewrite fails, "" when it passes.
std::string verdict(std::string_view source, std::string_view rewrite) {
  take_last_polish_skip();
  if (validate_polish(source, rewrite)) return "";
  return take_last_polish_skip().value_or("?");
}

TEST(PolishChecks, EachRuleOnItsOwnCase) {
  const std::string src = "please send the quarterly report to anna@example.com before friday at 5";
  struct Case {
    const char* name;
    std::string source;
    std::string rewrite;
    const char* want;
  };
  const Case cases[] = {
      {"good", src, "Please send the quarterly report to anna@example.com before Friday at 5.", ""},
      {"white space only", src, " \n\t ", "v1_empty"},
      {"runaway", "short note here", "short note here and then a great deal more words than before", "v2_runaway"},
      {"truncated", src, "Send the quarterly report.", "v2_truncated"},
      {"content words lost", "alpha bravo charlie delta echo foxtrot", "alpha bravo charlie delta ecco foxtrat",
       "v3_retention"},
      {"number invented", src, "Please send the quarterly report to anna@example.com before Friday at 5 or 42.",
       "v4_invented_digits"},
      {"number dropped", "meet 7 people at 42 main", "meet people at 42 main", ""},
      {"leading zero is another number", "room 5 please", "room 05 please", "v4_invented_digits"},
      {"number as a word", "room 5 please", "room five please", ""},
      {"address with trailing period", src, "Please send the quarterly report to anna@example.com. Before friday at 5",
       ""},
      {"address in parentheses, other case", src,
       "Please send the quarterly report (ANNA@example.com) before friday at 5", ""},
      {"link invented", "check the website later today", "check the website www.example.com later today",
       "v5_invented_contact"},
      {"link gains a slash", "see https://example.com now please", "see https://example.com/ now please",
       "v5_invented_contact"},
      {"template leak", src, src + " ```", "v6_template_leak"},
      {"think marker", src, "<think>" + src, "v6_template_leak"},
      {"preamble sure", src, "  Sure, please send the quarterly report to anna@example.com before friday at 5",
       "v6_preamble"},
      {"preamble here is", src, "Here is please send the quarterly report to anna@example.com before friday at 5",
       "v6_preamble"},
      {"script drift", "hello there friend", "hello there friend ☺☺☺☺☺☺☺☺", "v7_script_drift"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.source, c.rewrite), c.want) << c.name;
}

TEST(PolishChecks, MeasuresIgnoreBulletsAndFillersAndCountRepeats) {
  EXPECT_EQ(compare_len("- milk\n* eggs\n12. bread\r\nplain text"), compare_len("milk\neggs\nbread\nplaintext"));
  EXPECT_EQ(compare_len("-milk"), 5u);  // no space after the dash: not a bullet
  EXPECT_EQ(compare_len(" \n\t\n"), 0u);
  EXPECT_DOUBLE_EQ(non_ascii_ratio(""), 0.0);
  EXPECT_DOUBLE_EQ(non_ascii_ratio("ab\xc3\xa9\xc3\xa9"), 0.5);  // characters, not bytes
  EXPECT_DOUBLE_EQ(retention("basically this literally works", "this works"), 1.0);
  EXPECT_DOUBLE_EQ(retention("again again done", "again done"), 2.0 / 3.0);
  EXPECT_DOUBLE_EQ(retention("a b c", "x"), 1.0);  // no content words at all
  EXPECT_DOUBLE_EQ(retention("Don't STOP", "don't stop"), 1.0);
  // A source of white space only skips the length rules.
  EXPECT_EQ(verdict(" \n ", "one two three four five six seven"), "");
  // Adding or removing bullets keeps the length.
  EXPECT_EQ(verdict("milk eggs bread", "- milk\n- eggs\n- bread"), "");
}

TEST(PolishChecks, AggregateUsesTheShapeRulesAndKeepsTheTextAsIs) {
  EXPECT_EQ(validate_aggregate("one two three four", "  One two three four.\n"), "  One two three four.\n");
  const auto before = count_of("aggregate_retention");
  EXPECT_FALSE(validate_aggregate("alpha bravo charlie delta echo", "alpha bravo charlie other thing"));
  EXPECT_EQ(count_of("aggregate_retention"), before + 1);
  // Invented numbers are only a per-chunk rule.
  EXPECT_TRUE(validate_aggregate("room number please", "room number 7 please"));
}

TEST(PolishSkipLog, CountsInFirstSeenOrderAndLogsThem) {
  base::logging::ScopedCapture capture;
  const auto a = count_of("t_first"), b = count_of("t_second");
  note_polish_skip("t_first");
  note_polish_skip("t_second");
  note_polish_skip("t_first");
  EXPECT_EQ(take_last_polish_skip(), "t_first");
  EXPECT_EQ(take_last_polish_skip(), std::nullopt);
  EXPECT_EQ(count_of("t_first"), a + 2);
  EXPECT_EQ(count_of("t_second"), b + 1);
  log_polish_skip_counts();
  EXPECT_TRUE(capture.contains(fmt::format("t_first={} t_second={}", a + 2, b + 1)));
  EXPECT_TRUE(capture.contains("polish-skips: "));
}

}  // namespace
}  // namespace polish
