#include "dictation/self_correct.h"

#include <gtest/gtest.h>

#include <string>

namespace dictation {
namespace {

TEST(SelfCorrectTest, CleansCorrectionsFillersAndHesitations) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      // correction cues after a mark: a lone date or number replaces its like
      {"Meet on Monday, no wait, Tuesday", "Meet on Tuesday"},
      {"The call is at 3, sorry i meant 4", "The call is at 4"},
      {"Ship it in June. Let me rephrase. July", "Ship it in July"},
      // otherwise the talked-over clause goes, the text before its mark stays
      {"Hi John, the report is ready, scratch that, the report is late", "Hi John, the report is late"},
      {"Meet Monday, no wait, Tuesday and Wednesday", "Tuesday and Wednesday"},
      // a cue must follow a mark, must stand as whole words, and needs a correction
      {"Meet Monday scratch that Tuesday", "Meet Monday scratch that Tuesday"},
      {"i meant to call, i meant, hi", "i meant to call, i meant, hi"},
      {"i meant to call, i mean, hi", "hi"},
      {"no waiting, no wait", "no waiting, no wait"},
      // "actually" between two of a kind
      {"see you Friday actually Saturday", "see you Saturday"},
      {"about 3 actually 4 actually 5 people", "about 4 actually 5 people"},
      {"see you in March actually May", "see you in March actually May"},
      {"room 12 actually Monday", "room 12 actually Monday"},
      // fillers between commas; capital carried over at a sentence start
      {"I was, like, really tired", "I was, really tired"},
      {"Basically, it works.", "It works."},
      {"So you know, it's fine. Like, really.", "So you know, it's fine. Really."},
      {"I like pizza", "I like pizza"},
      {"it was fine, like", "it was fine, like"},
      {"He wrote \u201cyes, like, fine\u201d", "He wrote \u201cyes, like, fine\u201d"},
      {"He wrote \"yes, like, fine\"", "He wrote \"yes, like, fine\""},
      // hesitations go with their punctuation; white space collapses
      {"So, um, yes", "So, yes"},
      {"  Um.  ", "Um."},
      {"first line\n\nsecond   line", "first line second line"},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_backtrack(c.in), c.out) << c.in;
}

TEST(SelfCorrectTest, OnlyTheFirstOccurrenceOfACueIsExamined) {
  // The first "scratch that" has no mark before it; the second would qualify.
  EXPECT_EQ(clean_backtrack("scratch that idea. Call Bob, scratch that, call Ann"),
            "scratch that idea. Call Bob, scratch that, call Ann");
}

TEST(SelfCorrectTest, TokenCoresAndCategories) {
  EXPECT_EQ(token_core("\u00ABHello,\u00BB"), "hello");
  EXPECT_EQ(token_core("--"), "");
  EXPECT_EQ(token_core("\u00DCBER!"), "\u00FCber");
  struct Case {
    std::string token;
    TokenCategory category;
  };
  const Case cases[] = {
      {"Monday,", TokenCategory::Weekday}, {"(January)", TokenCategory::Month}, {"March", TokenCategory::Other},
      {"May", TokenCategory::Other},       {"42.", TokenCategory::Number},      {"2,000", TokenCategory::Other},
      {"3pm", TokenCategory::Other},       {"\u0663", TokenCategory::Other},    {"", TokenCategory::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(token_category(c.token), c.category) << c.token;
}

}  // namespace
}  // namespace dictation
