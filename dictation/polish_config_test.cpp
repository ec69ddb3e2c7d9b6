#include "dictation/polish_config.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/logging.h"

namespace dictation::polish_config {
namespace {

using platform::focus::DictationMode;

std::string words(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += (i ? " word" : "word") + std::to_string(i);
  return s;
}

TEST(PolishConfigTest, FromSettingsClampsTheDeadlineAndReadsTheModesStyle) {
  for (auto [given, want] : {std::pair<std::uint64_t, std::uint64_t>{50, 100}, {10000, 5000}, {1500, 1500}})
    EXPECT_EQ(config_from_polish_settings("m", given, {}, DictationMode::Plain).deadline_ms, want);
  const std::map<std::string, std::string> styles = {{"email", "Very_Casual"}, {"chat", "formal"}};
  EXPECT_EQ(config_from_polish_settings("m", 1200, styles, DictationMode::Email).style,
            storage::polish_style::Style::VeryCasual);
  EXPECT_EQ(config_from_polish_settings("m", 1200, styles, DictationMode::Notes).style,
            storage::polish_style::Style::Default);
  const auto c = config_from_polish_settings("  qwen  ", 1200, styles, DictationMode::Chat);
  EXPECT_EQ(c.model, "qwen");
  EXPECT_EQ(c.style, storage::polish_style::Style::Formal);
  EXPECT_TRUE(c.preferences.empty());
  EXPECT_TRUE(c.profile.empty());
  EXPECT_FALSE(c.instruction);
  std::vector<std::string> nine;
  for (int i = 0; i < 9; ++i) nine.push_back("rule " + std::to_string(i));
  EXPECT_EQ(with_preferences(c, nine).preferences.size(), 8u);
}

TEST(PolishConfigTest, CustomRulesOverTheWordCapAreNotSent) {
  base::logging::ScopedCapture capture;
  const auto p = with_profile(polish::PolishConfig{}, storage::polish_style::StyleProfile::make({}, words(81))).profile;
  EXPECT_FALSE(p.custom_rules);
  EXPECT_TRUE(capture.contains("style profile: custom rules over the word cap, not sent"));
  EXPECT_EQ(
      with_profile(polish::PolishConfig{}, storage::polish_style::StyleProfile::make({}, words(80))).profile.custom_rules,
      words(80));
}

}  // namespace
}  // namespace dictation::polish_config
