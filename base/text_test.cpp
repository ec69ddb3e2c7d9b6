#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base::text {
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
      // every White_Space character, and nothing else: U+180E and U+200B are not
      {"\u0085\u1680\u2000\u200a\u2029\u202f\u205f x\u180e\u200b\u0009\u000d", "x\u180e\u200b", 1},
      // a truncated sequence before a space stays, the space goes
      {"\xe2\x80 \xe2\x80\xa8", "\xe2\x80", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.in), c.trimmed) << c.in;
    EXPECT_EQ(word_count(c.in), c.words) << c.in;
    EXPECT_EQ(words(c.in).size(), c.words) << c.in;
  }
}

TEST(TextTest, WordsLinesAndTrims) {
  EXPECT_EQ(words(" a\u00A0bc\n\td\u3000"), (std::vector<std::string_view>{"a", "bc", "d"}));
  EXPECT_TRUE(words(" \n ").empty());
  EXPECT_EQ(lines("a\r\n\nb\r"), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(lines(""), (std::vector<std::string_view>{""}));
  EXPECT_EQ(trim_start("\u2003 x "), "x ");
  EXPECT_EQ(trim_end(" x\u2028"), " x");
  EXPECT_TRUE(is_blank("\u00A0\t"));
  // an invalid byte is an ordinary character
  EXPECT_EQ(words("\xff \xfe"), (std::vector<std::string_view>{"\xff", "\xfe"}));
}

TEST(TextTest, AsciiTrimsTouchOnlyTheBytesOfTheirSet) {
  EXPECT_EQ(trim_ascii(" \t\v\f\r\nkey = v \r\n"), "key = v");
  EXPECT_EQ(trim_ascii(" \t "), "");
  // a no-break space is not ASCII white space
  EXPECT_EQ(trim_ascii("\u00a0x\u00a0"), "\u00a0x\u00a0");
  EXPECT_EQ(trim_ascii_start("  x  "), "x  ");
  EXPECT_EQ(trim_ascii_end("  x  "), "  x");
  EXPECT_EQ(trim_ascii_end(" \tx \r\t", " \t\r"), " \tx");
  // white space (any Unicode kind) and the marks, in any mix
  EXPECT_EQ(trim_start_marks(" ,\u00a0. hello, ", ",."), "hello, ");
  EXPECT_EQ(trim_end_marks("ab ,;\u3000", ",;"), "ab");
  EXPECT_EQ(trim_end_marks(", ;", ",;"), "");
  EXPECT_TRUE(is_ascii_space('\v'));
  EXPECT_FALSE(is_ascii_space('\0'));
}

TEST(OneLine, CollapsesEveryKindOfWhiteSpace) {
  const std::pair<const char*, const char*> cases[] = {
      {"hello there", "hello there"},
      {"  a\tb\n\nc  ", "a b c"},
      {"x\xE2\x80\x83y\r\nz", "x y z"},  // an em space and CR LF separate words too
      {" \t\n", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(one_line(in), want) << in;
}

TEST(TextTest, CaseMappingsAndProperties) {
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
  EXPECT_EQ(char_count("\u00E9t\u00E9"), 3u);
}

TEST(TextTest, LowerCasingIsFullUnicode) {
  EXPECT_EQ(lower("GitHub"), "github");
  EXPECT_EQ(lower("\u00c9COLE \u0130"), "\u00e9cole i\u0307");  // İ lowers to i + combining dot
  EXPECT_EQ(lower("\u0391\u0392\u0393"), "\u03b1\u03b2\u03b3");
  EXPECT_EQ(alnum_lower("Hello, \u00c9T\u00c9 \u0130 -"), "hello\u00e9t\u00e9i\u0307");
}

// Names, schemes and file endings fold A to Z only: a non-ASCII byte (part of "É" or "İ")
// is neither folded nor matched against its ASCII look-alike, and "[" and "@" next to
// the letters stay themselves.
TEST(TextTest, AsciiFoldingTouchesOnlyAToZ) {
  EXPECT_EQ(ascii_lower("HTTPS://Ex@[Z]\u00c9\u0130\xff"), "https://ex@[z]\u00c9\u0130\xff");
  EXPECT_EQ(ascii_lower('Q'), 'q');
  EXPECT_EQ(ascii_lower('@'), '@');
  EXPECT_EQ(ascii_lower('['), '[');
  struct Case {
    std::string_view s, affix;
    bool equals, starts, ends;
  };
  const Case cases[] = {
      {"Take.WAV", "take.wav", true, true, true},
      {"Take.WAV", ".wav", false, false, true},
      {"HTTP://x", "http://", false, true, false},
      {"wav", ".wav", false, false, false},  // the affix longer than the text
      {"", "", true, true, true},
      {"\u00c9", "\u00e9", false, false, false},
      {"@", "`", false, false, false},  // the bytes just outside A-Z and a-z
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_iequals(c.s, c.affix), c.equals) << c.s << " / " << c.affix;
    EXPECT_EQ(ascii_istarts_with(c.s, c.affix), c.starts) << c.s << " / " << c.affix;
    EXPECT_EQ(ascii_iends_with(c.s, c.affix), c.ends) << c.s << " / " << c.affix;
  }
}

}  // namespace
}  // namespace base::text
