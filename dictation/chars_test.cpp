#include "dictation/chars.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dictation::chars {
namespace {

TEST(CharsTest, TokensLinesAndTrims) {
  EXPECT_EQ(tokens(" a\u00A0bc\n\td\u3000"), (std::vector<std::string_view>{"a", "bc", "d"}));
  EXPECT_TRUE(tokens(" \n ").empty());
  EXPECT_EQ(lines("a\r\n\nb\r"), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(lines(""), (std::vector<std::string_view>{""}));
  EXPECT_EQ(trim_start("\u2003 x "), "x ");
  EXPECT_EQ(trim_end(" x\u2028"), " x");
  EXPECT_TRUE(is_blank("\u00A0\t"));
  // an invalid byte is an ordinary character
  EXPECT_EQ(tokens("\xff \xfe"), (std::vector<std::string_view>{"\xff", "\xfe"}));
}

TEST(CharsTest, CaseMappingsAndProperties) {
  EXPECT_EQ(capitalize("\u00DF is sharp"), "SS is sharp");
  EXPECT_EQ(capitalize("\u00FCber"), "\u00DCber");
  EXPECT_EQ(capitalize(""), "");
  EXPECT_EQ(capitalize("\xff"), "\xff");
  EXPECT_EQ(upper("stra\u00DFe"), "STRASSE");
  EXPECT_TRUE(is_alnum(0x0663));  // Arabic-Indic digit three
  EXPECT_TRUE(is_alnum(0x00BD));  // vulgar fraction one half
  EXPECT_FALSE(is_alnum('\''));
  EXPECT_TRUE(is_upper(0x00C9));
  EXPECT_TRUE(is_lower(0x00E9));
  EXPECT_EQ(last("caf\u00E9"), 0xE9);
  EXPECT_EQ(encode(0x2014), "\u2014");
  EXPECT_EQ(count("\u00E9t\u00E9"), 3u);
}

}  // namespace
}  // namespace dictation::chars
