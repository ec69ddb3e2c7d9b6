#include "dictation/caret_join.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace dictation {
namespace {

using Text = std::optional<std::string>;
using M = platform::focus::DictationMode;

TEST(CaretJoinTest, LeadCaseFromTheTextBeforeTheCaret) {
  EXPECT_EQ(lead_case_for_context(std::nullopt), LeadCase::Unknown);
  for (std::string before : {"", "  ", "Hello world.", "Really?  ", "line\n", "line\r", "Wow!"})
    EXPECT_EQ(lead_case_for_context(before), LeadCase::SentenceStart) << before;
  for (std::string before : {"I think", "well,", "see (", "ends \"quoted.\""})
    EXPECT_EQ(lead_case_for_context(before), LeadCase::MidSentence) << before;
}

TEST(CaretJoinTest, AdaptsTheFirstLetterAndTheLeadingSpace) {
  struct Case {
    Text before;
    std::string take, out;
  };
  const Case cases[] = {
      {"Hello world.", "thanks for coming.", " Thanks for coming."},
      {"I think", "It works.", " it works."},
      {"I think", "I agree", " I agree"},
      {"I think", "I'm sure", " I'm sure"},
      {"I think", "I\u2019ll go", " I\u2019ll go"},
      {"I think", "NASA approved", " NASA approved"},
      {"I think", "McKay said", " McKay said"},
      {"I think", "42 Items", " 42 Items"},
      {"I think", "\u00C9t\u00E9 fini", " \u00E9t\u00E9 fini"},
      {"(", "see below", "see below"},
      {"Done.\n", "\u00FCber alles", "\u00DCber alles"},
      {"", "hello", "Hello"},
      {"word", ", then", ", then"},
      // nothing known of the field: untouched, no space
      {std::nullopt, "hello There", "hello There"},
      {"Hi", "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(join_with_context(c.take, c.before), c.out) << c.before.value_or("<none>") << " + " << c.take;
}

TEST(CaretJoinTest, CodeModeKeepsTheLetters) {
  EXPECT_EQ(join_for_mode("Bar", std::string("foo"), M::Code), " Bar");
  EXPECT_EQ(join_for_mode("bar", std::string("foo."), M::Code), " bar");
  EXPECT_EQ(join_for_mode("bar", std::string("foo."), M::Chat), " Bar");
}

TEST(CaretJoinTest, JoinsTheEndToTheTextAfterTheCaret) {
  struct Case {
    std::string take;
    Text after, selection;
    M mode;
    std::string out;
  };
  const Case cases[] = {
      {"the report.", ", which", std::nullopt, M::Plain, "the report"},
      {"the report.", "Next week", std::nullopt, M::Plain, "the report. "},
      {"see section 4.", "for details", std::nullopt, M::Plain, "see section 4 "},
      {"etc..", "for details", std::nullopt, M::Plain, "etc.. "},
      {"done.", " Tomorrow", "finished", M::Plain, "done"},
      {"done.", " Tomorrow", "finished.", M::Plain, "done."},
      {"done.", "\nTomorrow", "finished", M::Plain, "done."},
      {"done.", "\u00E9t\u00E9", std::nullopt, M::Plain, "done "},
      {"ok", "then", std::nullopt, M::Plain, "ok "},
      {"ok", " then", std::nullopt, M::Plain, "ok"},
      {"x = 1.", "and", std::nullopt, M::Code, "x = 1. "},
      {"two\nlines.", "and", std::nullopt, M::Plain, "two\nlines. "},
      {".", "and", std::nullopt, M::Plain, ". "},
      {"ok.", std::nullopt, "sel", M::Plain, "ok."},
      {"ok.", "", "sel", M::Plain, "ok."},
      {"   ", "and", std::nullopt, M::Plain, "   "},
  };
  for (const auto& c : cases)
    EXPECT_EQ(join_after(c.take, c.after, c.selection, c.mode), c.out) << c.take << " | " << c.after.value_or("<none>");
}

}  // namespace
}  // namespace dictation
