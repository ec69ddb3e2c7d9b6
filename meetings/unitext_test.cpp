#include "meetings/unitext.h"

#include <gtest/gtest.h>

TEST(OneLine, CollapsesEveryKindOfWhiteSpace) {
  const std::pair<const char*, const char*> cases[] = {
      {"hello there", "hello there"},
      {"  a\tb\n\nc  ", "a b c"},
      {"x\xE2\x80\x83y\r\nz", "x y z"},  // an em space and CR LF separate words too
      {" \t\n", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(meetings::one_line(in), want) << in;
}
