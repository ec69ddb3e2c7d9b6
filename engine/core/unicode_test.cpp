#include "engine/core/unicode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/core/transcribe_unicode_data.h"

namespace transcribe::unicode {
namespace {

using ::testing::ElementsAreArray;

// Turns byte-level pieces back into the bytes they stand for, so expectations can be
// written as plain text.
std::string plain(const std::string& byte_level) {
  std::string out;
  for (size_t at = 0; at < byte_level.size();) {
    const size_t len = len_utf8(static_cast<uint8_t>(byte_level[at]));
    const int byte = unicode_to_byte(byte_level.substr(at, len));
    EXPECT_GE(byte, 0) << "not a byte character in " << byte_level;
    out.push_back(static_cast<char>(byte));
    at += len;
  }
  return out;
}

std::vector<std::string> plain(const std::vector<std::string>& pieces) {
  std::vector<std::string> out;
  for (const auto& p : pieces) out.push_back(plain(p));
  return out;
}

// ---- category flags ----------------------------------------------------------------

TEST(UnicodeFlags, RangeTableIsAClosedSortedRunTable) {
  ASSERT_EQ(kCategoryRangeCount, 2273u);
  EXPECT_EQ(kCategoryRanges[0].first, 0u);
  EXPECT_EQ(kCategoryRanges[kCategoryRangeCount - 1].first, 0x110000u);
  EXPECT_EQ(kCategoryRanges[kCategoryRangeCount - 1].flags, 0);
  for (size_t i = 0; i + 1 < kCategoryRangeCount; ++i) {
    const auto& r = kCategoryRanges[i];
    EXPECT_LT(r.first, kCategoryRanges[i + 1].first) << i;
    EXPECT_NE(r.flags, kCategoryRanges[i + 1].flags) << "runs must be collapsed at " << i;
    EXPECT_EQ(r.flags & (r.flags - 1), 0) << "exactly one category flag at " << i;
    EXPECT_TRUE(r.flags >= FLAG_UNDEFINED && r.flags <= FLAG_CONTROL) << i;
  }
}

TEST(UnicodeFlags, LookupAgreesWithTheRunsOnBothSidesOfEveryBoundary) {
  // Catches a dense-table fill or a binary search that is off by one at a run edge.
  for (size_t i = 0; i + 1 < kCategoryRangeCount; ++i) {
    const auto& r = kCategoryRanges[i];
    const uint32_t last = kCategoryRanges[i + 1].first - 1;
    for (uint32_t cpt : {r.first, last}) {
      EXPECT_EQ(flags_from_cpt(cpt) & ~FLAG_WHITESPACE, r.flags) << std::hex << "U+" << cpt;
    }
  }
}

TEST(UnicodeFlags, KnownCodePoints) {
  struct Case {
    uint32_t cpt;
    uint16_t flags;
  };
  const Case cases[] = {
      {0x0041, 0x0004}, {0x0020, 0x0108}, {0x000A, 0x0180}, {0x3000, 0x0108},
      {0x1F600, 0x0040}, {0x10FFFF, 0x0001}, {0x110000, 0x0000}, {0xFFFFFFFF, 0x0000},
      {0x0030, 0x0002},  // Nd
      {0x00BD, 0x0002},  // No
      {0x0300, 0x0010},  // Mn
      {0x00AD, 0x0080},  // Cf
      {0xD800, 0x0080},  // Cs
      {0xE000, 0x0080},  // Co
      {0xFFFE, 0x0001},  // noncharacter
      {0x0085, 0x0180},  // Cc and whitespace
      {0x00A0, 0x0108},  // Zs and whitespace
      {0x2028, 0x0108},  // Zl and whitespace
      {0x200B, 0x0080},  // zero width space is Cf, not whitespace
      {0x2FFC, 0x0040},  // ideographic description character new in 15.1
      {0x31EF, 0x0040},  // CJK stroke new in 15.1
      {0x2EBF0, 0x0004}, // CJK extension I, new in 15.1 (past the BMP)
      {0x1C89, 0x0001},  // added only in 16.0, so still unassigned here
      {0xF0000, 0x0080}, // supplementary private use
  };
  for (const auto& c : cases) {
    EXPECT_EQ(flags_from_cpt(c.cpt), c.flags) << std::hex << "U+" << c.cpt;
  }
}

// ---- UTF-8 -------------------------------------------------------------------------

TEST(UnicodeUtf8, RoundTripsAtEveryLengthBoundary) {
  for (uint32_t cpt : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD800u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    const std::string s = cpt_to_utf8(cpt);
    EXPECT_EQ(s.size(), len_utf8(static_cast<uint8_t>(s[0]))) << std::hex << cpt;
    size_t offset = 0;
    EXPECT_EQ(cpt_from_utf8(s, offset), cpt);
    EXPECT_EQ(offset, s.size());
  }
  EXPECT_EQ(cpts_from_utf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"),
            (std::vector<uint32_t>{'a', 0xE9, 0x20AC, 0x1F600}));
}

TEST(UnicodeUtf8, LenFromLeadByte) {
  EXPECT_EQ(len_utf8(0x41), 1u);
  EXPECT_EQ(len_utf8(0x80), 1u);  // a stray continuation byte still advances by one
  EXPECT_EQ(len_utf8(0xBF), 1u);
  EXPECT_EQ(len_utf8(0xC3), 2u);
  EXPECT_EQ(len_utf8(0xE2), 3u);
  EXPECT_EQ(len_utf8(0xF0), 4u);
  EXPECT_EQ(len_utf8(0xFF), 4u);
}

TEST(UnicodeUtf8, MalformedInputThrowsItsMessage) {
  struct Case {
    std::string bytes;
    const char* message;
  };
  const Case cases[] = {
      {"\xC3\x28", "transcribe::unicode: malformed UTF-8 (2-byte)"},
      {"ab\xC3", "transcribe::unicode: malformed UTF-8 (2-byte)"},
      {"\xE2\x82", "transcribe::unicode: malformed UTF-8 (3-byte)"},
      {"\xE2\x28\xA1", "transcribe::unicode: malformed UTF-8 (3-byte)"},
      {"\xF0\x9F\x98", "transcribe::unicode: malformed UTF-8 (4-byte)"},
      {"\x80", "transcribe::unicode: malformed UTF-8 lead byte"},
      {"\xF8\x80\x80\x80\x80", "transcribe::unicode: malformed UTF-8 lead byte"},
      {"\xFF", "transcribe::unicode: malformed UTF-8 lead byte"},
  };
  for (const auto& c : cases) {
    try {
      cpts_from_utf8(c.bytes);
      ADD_FAILURE() << "no throw for " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    // Every pre-tokenizer lets the same exception out.
    EXPECT_THROW(pretokenize_qwen2(c.bytes), std::invalid_argument);
    EXPECT_THROW(pretokenize_gpt2_raw_bytes(c.bytes), std::invalid_argument);
  }
}

TEST(UnicodeUtf8, OverlongAndOutOfRangeFormsDecodeAsWritten) {
  EXPECT_EQ(cpts_from_utf8("\xC0\x80"), std::vector<uint32_t>{0});
  EXPECT_EQ(cpts_from_utf8("\xF4\x90\x80\x80"), std::vector<uint32_t>{0x110000});
  EXPECT_EQ(cpts_from_utf8("\xF7\xBF\xBF\xBF"), std::vector<uint32_t>{0x1FFFFF});

  try {
    cpt_to_utf8(0x110000);
    ADD_FAILURE() << "no throw";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "transcribe::unicode: codepoint out of range");
  }
  // The piece cannot be re-encoded, so every pre-tokenizer refuses the text.
  for (auto* split : {&pretokenize_qwen2, &pretokenize_granite, &pretokenize_gpt2, &pretokenize_gpt2_raw_bytes}) {
    EXPECT_THROW(split("ok \xF4\x90\x80\x80"), std::invalid_argument);
  }
}

// ---- byte map ----------------------------------------------------------------------

TEST(UnicodeByteMap, ByteCharacters) {
  EXPECT_EQ(pretokenize_qwen2(" "), std::vector<std::string>{"\xC4\xA0"});  // U+0120
  EXPECT_EQ(pretokenize_gpt2("\n"), std::vector<std::string>{"\xC4\x8A"});  // U+010A
  EXPECT_EQ(pretokenize_gpt2("\xC2\xAD"), std::vector<std::string>{"\xC3\x82\xC5\x83"});  // C2 -> U+00C2, AD -> U+0143

  EXPECT_EQ(unicode_to_byte("\xC4\xA0"), 0x20);
  EXPECT_EQ(unicode_to_byte("A"), 0x41);
  EXPECT_EQ(unicode_to_byte("\xC5\x83"), 0xAD);
  EXPECT_EQ(unicode_to_byte("\xC2\xAD"), -1);  // U+00AD itself is not a byte character
  EXPECT_EQ(unicode_to_byte(""), -1);
  EXPECT_EQ(unicode_to_byte("AB"), -1);        // more than one character
  EXPECT_EQ(unicode_to_byte("\xC4"), -1);      // malformed: caught, not thrown
  EXPECT_EQ(unicode_to_byte("\xC5\x84"), -1);  // U+0144, just past the table
}

TEST(UnicodeByteMap, IsABijectionOntoTheBytes) {
  // Every byte has exactly one character, and all of them lie below U+0144.
  std::vector<int> seen(256, 0);
  for (uint32_t cpt = 0; cpt < 0x800; ++cpt) {
    const int byte = unicode_to_byte(cpt_to_utf8(cpt));
    if (byte < 0) continue;
    EXPECT_LT(cpt, 0x144u);
    ++seen[static_cast<size_t>(byte)];
  }
  for (int b = 0; b < 256; ++b) EXPECT_EQ(seen[static_cast<size_t>(b)], 1) << "byte " << b;
}

// ---- splitting rules ---------------------------------------------------------------

enum class Split { qwen2, granite, gpt2, raw };

std::vector<std::string> split(Split rules, const std::string& text) {
  switch (rules) {
    case Split::qwen2: return plain(pretokenize_qwen2(text));
    case Split::granite: return plain(pretokenize_granite(text));
    case Split::gpt2: return plain(pretokenize_gpt2(text));
    case Split::raw: return pretokenize_gpt2_raw_bytes(text);
  }
  return {};
}

const char* name(Split s) {
  switch (s) {
    case Split::qwen2: return "qwen2";
    case Split::granite: return "granite";
    case Split::gpt2: return "gpt2";
    case Split::raw: return "gpt2 raw bytes";
  }
  return "?";
}

TEST(UnicodePretokenize, RulesOfEachFamily) {
  struct Case {
    Split rules;
    std::string text;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      // contractions
      {Split::qwen2, "don't", {"don", "'t"}},
      {Split::qwen2, "DON'T", {"DON", "'T"}},
      {Split::qwen2, "we'RE", {"we", "'RE"}},
      {Split::qwen2, "they'll've", {"they", "'ll", "'ve"}},
      {Split::gpt2, "don't", {"don", "'t"}},
      {Split::gpt2, "DON'T", {"DON", "'", "T"}},
      {Split::granite, "I'M", {"I", "'M"}},
      // runs of spaces before a word
      {Split::qwen2, "a  b", {"a", " ", " b"}},
      {Split::granite, "a  b", {"a", " ", " b"}},
      {Split::gpt2, "a  b", {"a", " ", " b"}},
      {Split::qwen2, "a   b", {"a", "  ", " b"}},
      {Split::granite, "a   b", {"a", "  ", " b"}},
      {Split::gpt2, "a   b", {"a", " ", " ", " b"}},
      {Split::raw, "a   b", {"a", " ", " ", " b"}},
      // digits
      {Split::qwen2, "12345", {"1", "2", "3", "4", "5"}},
      {Split::granite, "12345", {"123", "45"}},
      {Split::granite, "1234567", {"123", "456", "7"}},
      {Split::gpt2, "12345", {"12345"}},
      {Split::gpt2, " 12", {" 12"}},
      {Split::qwen2, "a 12", {"a", " ", "1", "2"}},
      // punctuation and newlines
      {Split::qwen2, "x.\n\ny", {"x", ".\n\n", "y"}},
      {Split::granite, "x.\n\ny", {"x", ".", "\n\n", "y"}},
      {Split::gpt2, "x.\n\ny", {"x", ".", "\n", "\n", "y"}},
      {Split::qwen2, "a\n\n  b", {"a", "\n\n", " ", " b"}},
      {Split::qwen2, "a \n b", {"a", " \n", " b"}},
      {Split::qwen2, "hi !?", {"hi", " !?"}},
      {Split::qwen2, "(word", {"(word"}},
      {Split::granite, "(word", {"(word"}},
      {Split::gpt2, "(word", {"(", "word"}},
      // the ends of the text
      {Split::qwen2, "a  ", {"a", "  "}},
      {Split::granite, "a  ", {"a", "  "}},
      {Split::gpt2, "a  ", {"a", "  "}},
      {Split::qwen2, "a'", {"a", "'"}},
      {Split::gpt2, "a'", {"a", "'"}},
      {Split::qwen2, "a ", {"a", " "}},
      {Split::qwen2, "", {}},
      {Split::gpt2, "", {}},
      // beyond ASCII: letters, marks and other scripts
      {Split::qwen2, "日本語 text", {"日本語", " text"}},
      {Split::raw, "héllo wörld", {"héllo", " wörld"}},
      {Split::qwen2, "\t\tx", {"\t", "\tx"}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(split(c.rules, c.text), ElementsAreArray(c.pieces)) << name(c.rules) << " on \"" << c.text << "\"";
  }
}

TEST(UnicodePretokenize, PiecesAreNeverEmptyAndRebuildTheText) {
  const std::string texts[] = {
      "Hello, world! It's 2024-05-01.\r\n\r\n  Indented\ttab  ",
      "  leading spaces and 'quotes' and ''' stray apostrophes'",
      "ÅÄÖ åäö — “smart quotes” … 😀👍🏽 ١٢٣ 𝟘𝟙",
      "a\u00A0b\u3000c\u2028d",
      "\n\n\n",
      "x",
  };
  for (Split rules : {Split::qwen2, Split::granite, Split::gpt2, Split::raw}) {
    for (const auto& text : texts) {
      std::string joined;
      for (const auto& piece : split(rules, text)) {
        EXPECT_FALSE(piece.empty()) << name(rules);
        joined += piece;
      }
      EXPECT_EQ(joined, text) << name(rules);
    }
  }
}

}  // namespace
}  // namespace transcribe::unicode
