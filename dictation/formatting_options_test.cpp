#include "dictation/formatting_options.h"

#include <gtest/gtest.h>

namespace dictation::formatting_options {
namespace {

using dictation::CleanupLevel;

TEST(FormattingOptionsTest, Descriptions) {
  EXPECT_EQ(describe(CleanupLevel::None), "Exactly as spoken, word for word \u2014 nothing is changed.");
  EXPECT_EQ(describe(CleanupLevel::Light),
            "your dictionary spellings and no \u201cum\u201ds and no half-sentences you talked over.");
  EXPECT_EQ(describe(CleanupLevel::High),
            "your dictionary spellings, no \u201cum\u201ds and no half-sentences you talked over, spoken lists "
            "and email shapes become real ones and the local model rewrites the wording.");
}

TEST(FormattingOptionsTest, RowsAsThePageReadsThem) {
  auto json = to_json(formatting_options());
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json.begin().key(), "cleanupLevels");
  const auto& levels = json["cleanupLevels"];
  ASSERT_EQ(levels.size(), 4u);
  std::vector<std::string> keys;
  for (auto it = levels[2].begin(); it != levels[2].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "description", "stages", "needsPolishModel"}));
  EXPECT_EQ(levels[0]["id"], "none");
  EXPECT_EQ(levels[0]["stages"], nlohmann::ordered_json::array());
  EXPECT_EQ(levels[2]["label"], "Tidy and format");
  EXPECT_EQ(levels[2]["stages"], (nlohmann::ordered_json{"dictionary", "backtrack", "rules"}));
  EXPECT_EQ(levels[2]["description"], describe(CleanupLevel::Medium));
  EXPECT_EQ(levels[3]["stages"], (nlohmann::ordered_json{"dictionary", "backtrack", "rules", "polish"}));
  EXPECT_EQ(levels[3]["needsPolishModel"], true);
  EXPECT_EQ(levels[1]["needsPolishModel"], false);

  const auto& speeds = json["polishSpeeds"];
  ASSERT_EQ(speeds.size(), 3u);
  EXPECT_EQ(speeds[1].dump(),
            "{\"id\":\"balanced\",\"label\":\"Balanced\",\"description\":\"The default \u2014 enough time for a "
            "sentence or two.\",\"deadlineMs\":1200}");
  EXPECT_EQ(speeds[0]["deadlineMs"], 600);
  EXPECT_EQ(speeds[2]["deadlineMs"], 2500);
}

}  // namespace
}  // namespace dictation::formatting_options
