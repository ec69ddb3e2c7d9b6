#include "dictation/cleanup_types.h"

#include <gtest/gtest.h>

#include <string>

namespace dictation {
namespace {

TEST(CleanupTypesTest, SettingWords) {
  EXPECT_EQ(cleanup_level_from_setting(" NONE "), CleanupLevel::None);
  EXPECT_EQ(cleanup_level_from_setting("medium"), CleanupLevel::Medium);
  EXPECT_EQ(cleanup_level_from_setting("High"), CleanupLevel::High);
  for (std::string other : {"light", "", "max", "hi gh"}) EXPECT_EQ(cleanup_level_from_setting(other), CleanupLevel::Light);
  EXPECT_LT(CleanupLevel::Light, CleanupLevel::Medium);

  EXPECT_EQ(style_from_setting(" Very_Casual "), storage::polish_style::Style::VeryCasual);
  EXPECT_EQ(style_from_setting("very casual"), storage::polish_style::Style::VeryCasual);
  EXPECT_EQ(style_from_setting("casual"), storage::polish_style::Style::Casual);
  EXPECT_EQ(style_from_setting("FORMAL"), storage::polish_style::Style::Formal);
  for (std::string other : {"", "default", "very  casual"})
    EXPECT_EQ(style_from_setting(other), storage::polish_style::Style::Default);
}

}  // namespace
}  // namespace dictation
