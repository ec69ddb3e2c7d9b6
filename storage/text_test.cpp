#include "storage/text.h"

#include <gtest/gtest.h>

#include <string>

namespace db::text {
namespace {

TEST(TextTest, TrimAndWordCountUseUnicodeWhiteSpace) {
  struct Case {
    std::string in, trimmed;
    std::size_t words;
  };
  const Case cases[] = {
      {"", "", 0},
      {" \t\n ", "", 0},
      {"  hello world  ", "hello world", 2},
      // no-break space, ideographic space and line separator are white space too
      {"\u00a0caf\u00e9\u3000bar\u2028", "caf\u00e9\u3000bar", 2},
      {"one\u2003two  three", "one\u2003two  three", 3},
      // an invalid byte is an ordinary character, never white space
      {" \xff ", "\xff", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.in), c.trimmed) << c.in;
    EXPECT_EQ(word_count(c.in), c.words) << c.in;
  }
}

TEST(TextTest, LowerCasingIsFullUnicode) {
  EXPECT_EQ(to_lower("GitHub"), "github");
  EXPECT_EQ(to_lower("\u00c9COLE \u0130"), "\u00e9cole i\u0307");  // İ lowers to i + combining dot
  EXPECT_EQ(to_lower("\u0391\u0392\u0393"), "\u03b1\u03b2\u03b3");
}

TEST(TextTest, JargonTest) {
  for (const char* yes : {"GitHub", "iOS", "API", "NASA", "gpt-4o", "snake_case", "COVID-19", "H100", "3pm",
                          "well-known", "caf\u00c9"})
    EXPECT_TRUE(is_jargon_token(yes)) << yes;
  const std::string too_long(49, 'X');
  const std::string longest(48, 'X');
  EXPECT_TRUE(is_jargon_token(longest));
  for (const std::string& no : {std::string("Kubernetes"), std::string("hello"), std::string("2024"), std::string("Q3"),
                               std::string("OK"), std::string(""), std::string("\u00c9cole"), too_long})
    EXPECT_FALSE(is_jargon_token(no)) << no;
}

TEST(TextTest, NotePreviewTakesFirstNonBlankLine) {
  EXPECT_EQ(note_preview("\n\r\n   Shopping list  \r\nmilk"), "Shopping list");
  EXPECT_EQ(note_preview(" \n\t\n"), "");
  EXPECT_EQ(note_preview(""), "");
  // 140 characters, not bytes: a line of 200 two-byte characters keeps 140 of them
  std::string line;
  for (int i = 0; i < 200; ++i) line += "\u00e9";
  const std::string preview = note_preview(line + "\nsecond");
  EXPECT_EQ(char_count(preview), 140u);
  EXPECT_EQ(preview.size(), 280u);
}

}  // namespace
}  // namespace db::text
