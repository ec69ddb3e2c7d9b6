#include "storage/polish_style.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace storage::polish_style {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string words(std::size_t n, const std::string& word = "w") {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += (i ? " " : "") + word;
  return s;
}

TEST(FitStyleSamples, KeepsTheNewestRunWithinThreeSamplesAndTheWordBudget) {
  // Blank ones are skipped; at most three; answered trimmed, oldest first.
  EXPECT_THAT(fit_style_samples({"one", " two ", "  ", "three", "four"}), ElementsAre("two", "three", "four"));
  // The walk stops at the first sample that would pass 320 words, even if an older one fits.
  EXPECT_THAT(fit_style_samples({"old", words(200, "a"), words(150, "b")}), ElementsAre(words(150, "b")));
  EXPECT_THAT(fit_style_samples({words(170, "a"), words(150, "b")}), ElementsAre(words(170, "a"), words(150, "b")));
  EXPECT_THAT(fit_style_samples({words(321)}), IsEmpty());
}

TEST(BoundPreferences, SkipsBadOrRepeatedRulesAndStopsAtTheBudget) {
  const std::string long_rule(161, 'x');
  EXPECT_THAT(bound_preferences({" Be brief. ", "", long_rule, "bad\x01rule", "bad\u0085rule", "BE BRIEF.", "No emoji."}),
              ElementsAre("Be brief.", "No emoji."));
  // Four rules of 160 characters fill the 640 budget; the fifth stops the walk.
  std::vector<std::string> full;
  for (char c : std::string("abcdeZ")) full.push_back(std::string(160, c));
  EXPECT_EQ(bound_preferences(full).size(), 4u);
  std::vector<std::string> many;
  for (int i = 0; i < 12; ++i) many.push_back("rule " + std::to_string(i));
  EXPECT_EQ(bound_preferences(many).size(), kMaxPreferences);
}

}  // namespace
}  // namespace storage::polish_style

namespace storage::polish_style {
namespace {

TEST(StyleProfile, KeepsFittingSamplesAndRulesWithinTheWordCap) {
  std::string eighty, eighty_one = "w";
  for (int i = 0; i < 80; ++i) eighty += "w ";
  eighty_one += " " + eighty;
  auto p = StyleProfile::make({"a", "b", "c", "d"}, "  " + eighty);
  EXPECT_THAT(p.samples, ::testing::ElementsAre("b", "c", "d"));
  EXPECT_EQ(p.custom_rules, std::string(eighty.substr(0, eighty.size() - 1)));
  EXPECT_EQ(StyleProfile::make({}, eighty_one).custom_rules, std::nullopt);
  EXPECT_TRUE(StyleProfile::make({" "}, "  ").empty());
}

}  // namespace
}  // namespace storage::polish_style
