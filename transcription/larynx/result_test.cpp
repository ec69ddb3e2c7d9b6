#include "transcription/larynx/result.h"

#include <gtest/gtest.h>

namespace transcription::larynx {
namespace {

TEST(LossyUtf8, ReplacesEachBrokenCharacterOnce) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA4", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA4"},
      {"a\xFF" "b", "a" + fffd + "b"},
      {"a\xC3", "a" + fffd},                           // cut short at the end
      {"\xE2\x82" "x", fffd + "x"},                    // cut short before a letter: one mark
      {"\xC0\xAF", fffd + fffd},                       // overlong
      {"\xED\xA0\x80", fffd + fffd + fffd},            // a surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd}, // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
}

TEST(EngineStrings, NullAndEmptyBecomeEmptyOrAbsent) {
  EXPECT_EQ(owned_str(nullptr), "");
  EXPECT_EQ(owned_str("fr"), "fr");
  EXPECT_FALSE(owned_opt_str(nullptr));
  EXPECT_FALSE(owned_opt_str(""));
  EXPECT_EQ(owned_opt_str("fr"), "fr");
}

TEST(TimestampKindCode, OnlyKnownCodesSurvive) {
  for (int code = -1; code <= 8; ++code)
    EXPECT_EQ(timestamp_kind_code(code), code >= 0 && code <= 4 ? code : 0) << code;
}

}  // namespace
}  // namespace transcription::larynx
