#include "dictation/structure.h"

#include <gtest/gtest.h>

#include <string>

namespace dictation::structure {
namespace {

using dictation::Pauses;

struct Case {
  std::string in;
  std::string out;
};

void expect_all(const std::vector<Case>& cases, StructureFormat format, const Pauses& pauses = {}) {
  for (const auto& c : cases) EXPECT_EQ(structure_text(c.in, pauses, format), c.out) << c.in;
}

TEST(StructureTest, SpokenCuesGiveHeadingsAndLists) {
  expect_all(
      {
          {"Heading, budget review. We are over by ten percent.", "## Budget review\nWe are over by ten percent."},
          {"Here is the plan. First, book the room. Second, send the invite. Finally, order lunch.",
           "Here is the plan:\n1. Book the room.\n2. Send the invite.\n3. Order lunch."},
          {"We are over. Heading, budget review.", "We are over. Heading, budget review."},
          {"Heading, one two three four five six seven eight nine. Next.",
           "Heading, one two three four five six seven eight nine. Next."},
          {"First, call Anna. Then call Ben.", "First, call Anna. Then call Ben."},
          {"First, open the box. Then remove the tray. Then add water. Finally we relaxed.",
           "1. Open the box.\n2. Remove the tray.\n3. Add water.\nFinally we relaxed."},
          {"First, open the box. Then remove the tray. Then add water. Finally home at last.",
           "1. Open the box.\n2. Remove the tray.\n3. Add water.\nFinally home at last."},
          {"First, open the box. Then remove the tray. Then add water. Finally, home.",
           "1. Open the box.\n2. Remove the tray.\n3. Add water.\n4. Home."},
          {"First open the box. Then remove the tray. Then add water.",
           "First open the box. Then remove the tray. Then add water."},
          {"First, pack. Then again we wait. Then eat.", "First, pack. Then again we wait. Then eat."},
          {"First, buy the milk. Then pack a bag. Then get the keys. Then the car broke.",
           "1. Buy the milk.\n2. Pack a bag.\n3. Get the keys.\nThen the car broke."},
          {"First, the milk. Then a bag. Then the keys. Then the car.",
           "1. The milk.\n2. A bag.\n3. The keys.\n4. The car."},
          {"First, we're packing. Then we're driving. Then we're eating. Finally we're home.",
           "1. We're packing.\n2. We're driving.\n3. We're eating.\nFinally we're home."},
          {"First, we're packing. Then we're driving. Then we're eating. Finally we're eating cake.",
           "1. We're packing.\n2. We're driving.\n3. We're eating.\n4. We're eating cake."},
          {"First, pack. Then drive. Then eat. Finally they're gone. Bye.",
           "1. Pack.\n2. Drive.\n3. Eat.\nFinally they're gone. Bye."},
          {"Bullet, eggs. Bullet, milk. Done.", "- Eggs.\n- Milk.\nDone."},
          {"Book the room. Book the bus. Book the band.", "- Book the room.\n- Book the bus.\n- Book the band."},
          {"We need a room. We need a bus. We need a band.", "We need a room. We need a bus. We need a band."},
          {"Pack these, shirts for work, shirts for gym, shirts for dinner.",
           "Pack these:\n- shirts for work\n- shirts for gym\n- shirts for dinner."},
          {"Pack these, shirts for work, shirts for gym, shirts for dinner, and socks.",
           "Pack these, shirts for work, shirts for gym, shirts for dinner, and socks."},
          {"Pack, shirts for work, shirts for gym, shirts for dinner, hats too.",
           "Pack:\n- shirts for work\n- shirts for gym\n- shirts for dinner\n- hats too."},
          {"  ", "  "},
          {"Heading, a.\nFirst, b.", "Heading, a.\nFirst, b."},
      },
      StructureFormat::Markdown);
  expect_all({{"Heading, budget review. We are over by ten percent.", "Budget review\nWe are over by ten percent."},
              {"Bullet, eggs. Bullet, milk.", "\u2022 Eggs.\n\u2022 Milk."}},
             StructureFormat::Plain);
  expect_all({{"Heading, budget review. We are over.", "Heading, budget review. We are over."}}, StructureFormat::Off);
}

TEST(StructureTest, PausesMarkBlocksItemsAndTopicColons) {
  // Characters: "Milk is low." 0-11, "Bread is gone." 13-26, "Eggs are fine." 28-41, "Tea too." 43-50.
  const std::string text = "Milk is low. Bread is gone. Eggs are fine. Tea too.";
  const double n = 51.0;
  EXPECT_EQ(structure_text(text, {{0.7, 12 / n}, {0.7, 27 / n}}, StructureFormat::Markdown),
            "- Milk is low.\n- Bread is gone.\n- Eggs are fine. Tea too.");
  EXPECT_EQ(structure_text(text, {{0.5, 12 / n}, {0.5, 27 / n}}, StructureFormat::Markdown), text);
  // A hard break splits the blocks, so two soft breaks no longer share one block.
  EXPECT_EQ(structure_text(text, {{0.7, 12 / n}, {0.95, 27 / n}, {0.7, 42 / n}}, StructureFormat::Markdown), text);

  const std::string groceries = "Groceries, milk, bread. Heading, next week. Plans are open.";
  EXPECT_EQ(structure_text(groceries, {{0.8, 10 / 59.0}}, StructureFormat::Markdown),
            "Groceries: milk, bread.\n## Next week\nPlans are open.");
  EXPECT_EQ(structure_text("Groceries, milk, bread.", {{0.8, 10 / 23.0}}, StructureFormat::Markdown),
            "Groceries, milk, bread.");
}

TEST(StructureTest, WordHelpers) {
  EXPECT_EQ(capitalize("macOS tips"), "macOS tips");
  EXPECT_EQ(capitalize("iPhone notes"), "iPhone notes");
  EXPECT_EQ(capitalize("\u00fcber alles"), "\u00dcber alles");
  EXPECT_EQ(capitalize("npm, please"), "npm, please");
  EXPECT_EQ(first_word("  \u201cWe\u2019re, ok"), "we're");
  EXPECT_EQ(subject_stem("they're"), "they");
  EXPECT_EQ(subject_stem("tea's"), std::nullopt);
  EXPECT_TRUE(subject_is_narration("we", std::nullopt, false));
  EXPECT_FALSE(subject_is_narration("you", std::nullopt, true));
  EXPECT_FALSE(subject_is_narration("we", std::string("we"), true));
  EXPECT_FALSE(subject_is_narration("they", std::string("we"), false));
  EXPECT_TRUE(subject_is_narration("they", std::string("we"), true));
  EXPECT_EQ(split_sentences("Pi is 3.5 or so. Yes! Mr. X and more"),
            (std::vector<std::string>{"Pi is 3.5 or so.", "Yes!", "Mr.", "X and more"}));
  auto cue = strip_cue_inner("Step one: , unpack", {"first", "step one"}, true);
  ASSERT_TRUE(cue);
  EXPECT_EQ(cue->first, "step one");
  EXPECT_EQ(cue->second, "unpack");
  EXPECT_FALSE(strip_cue_inner("First,", {"first"}, true));
  EXPECT_FALSE(strip_cue_inner("First thing", {"first"}, true));
  EXPECT_TRUE(strip_cue_inner("Then thing", {"then"}, false));
}

}  // namespace
}  // namespace dictation::structure
