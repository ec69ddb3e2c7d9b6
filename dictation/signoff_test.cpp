#include "dictation/signoff.h"

#include <gtest/gtest.h>

#include <string>

namespace dictation {
namespace {

TEST(SignoffTest, LastNonBlankLineMustBeASignOffWithItsComma) {
  struct Case {
    std::string text;
    bool signoff;
  };
  const Case cases[] = {
      {"Thanks so much,", true},
      {"See you.\r\n\r\n  Kind Regards ,  \r\n\n  ", true},
      {"Body\nBEST,", true},
      {"Thanks so much", false},
      {"Thanks again,", false},
      {"Best regards,\nP.S. bring snacks", false},
      {",", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ends_with_signoff_line(c.text), c.signoff) << c.text;
}

}  // namespace
}  // namespace dictation
