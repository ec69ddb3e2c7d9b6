#include "dictation/email_shape.h"

#include <gtest/gtest.h>

#include <string>

namespace dictation {
namespace {

TEST(EmailShapeTest, GreetingBodyAndSignOffOnTheirOwnLines) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"hi sam just checking in on the report thanks", "Hi sam,\n\nJust checking in on the report\n\nThanks,"},
      {"hi I wanted to ask about Friday", "Hi,\n\nI wanted to ask about Friday"},
      {"good morning team, the build is green. kind regards!", "Good morning team,\n\nThe build is green.\n\nKind regards,"},
      {"dear team", "Dear team,"},
      {"hi", "hi"},
      {"thanks", "thanks"},
      {"I will do my best", "I will do my best"},
      {"see you at the meeting, best regards", "see you at the meeting,\n\nBest regards,"},
      {"that was so much fun thank you so much", "that was so much fun\n\nThank you so much,"},
      {"hi sam\nsee you", "hi sam\nsee you"},
      {"hey 2pm works for me", "Hey,\n\n2pm works for me"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(format_email_shape(c.in), c.out) << c.in;
  EXPECT_EQ(join_cores({"(Sam)", "--", "o'neil,"}), "Sam o'neil");
}

// Sentences of about 60 characters each; `n` of them, the k-th opening with `openers[k]`.
std::string sentences(const std::vector<std::string>& openers) {
  std::string out;
  for (const auto& opener : openers) {
    if (!out.empty()) out += ' ';
    out += opener + " we talked about the quarterly numbers for a while today.";
  }
  return out;
}

TEST(ParagraphsTest, LongTakesBreakAtPausesNearSentenceEnds) {
  const std::string text = sentences({"First", "Then", "After that", "Later"});
  ASSERT_GE(text.size(), 220u);
  const std::size_t second_end = text.find("today. After") + 6;
  const double share = static_cast<double>(second_end) / static_cast<double>(text.size());
  std::string expected = text;
  expected.replace(second_end, 1, "\n\n");
  EXPECT_EQ(insert_paragraphs(text, {{1.2, share}}, platform::focus::DictationMode::Notes), expected);
  EXPECT_EQ(insert_paragraphs(text, {{0.5, share}}, platform::focus::DictationMode::Notes), text);
  EXPECT_EQ(insert_paragraphs(text, {{1.2, share}}, platform::focus::DictationMode::Chat), text);
  EXPECT_EQ(insert_paragraphs(text, {{1.2, share}, {2.0, share + 0.01}}, platform::focus::DictationMode::Email),
            expected);
  // Too near either end of the take: no candidate.
  EXPECT_EQ(insert_paragraphs(text, {{1.2, 0.01}}, platform::focus::DictationMode::Document), text);
}

TEST(ParagraphsTest, TopicShiftsOnlyWithoutPauseInformation) {
  const std::string text = sentences({"Today", "Also", "So,", "Here"});
  std::string expected = text;
  const std::size_t so = text.find(" So,");
  expected.replace(so, 1, "\n\n");
  EXPECT_EQ(insert_paragraphs(text, {}, platform::focus::DictationMode::Notes), expected);
  EXPECT_EQ(insert_paragraphs(text, {{0.3, 0.5}}, platform::focus::DictationMode::Notes), text);
  EXPECT_EQ(
      insert_paragraphs(sentences({"Today", "Also", "Sober", "Here"}), {}, platform::focus::DictationMode::Notes),
      sentences({"Today", "Also", "Sober", "Here"}));
  // Two boundaries in all are not enough.
  std::string three = sentences({"Today", "So", "Here"});
  three.pop_back();
  three += " and it went on and on for a long time after that";
  EXPECT_EQ(insert_paragraphs(three, {}, platform::focus::DictationMode::Notes), three);
}

TEST(ParagraphsTest, ShortTextsAndListsAreLeftAlone) {
  std::string text(219, 'a');
  for (std::size_t k = 50; k < 219; k += 50) text.replace(k, 2, ". ");
  // 219 flattened characters, even with a run of white space that flattens to one.
  std::string spaced = text;
  spaced.replace(101, 1, " \n  ");
  const std::size_t middle = text.find(". ", 90) + 1;
  const double share = static_cast<double>(middle) / 219.0;
  EXPECT_EQ(insert_paragraphs(spaced, {{2.0, share}}, platform::focus::DictationMode::Notes), spaced);
  EXPECT_NE(insert_paragraphs(text + "a", {{2.0, share}}, platform::focus::DictationMode::Notes), text + "a");

  const std::string listed = sentences({"First", "Then", "After that", "Later"}) + "\n1. eggs";
  EXPECT_EQ(insert_paragraphs(listed, {}, platform::focus::DictationMode::Notes), listed);
  EXPECT_EQ(insert_paragraphs(listed, {{1.2, 0.4}}, platform::focus::DictationMode::Notes), listed);
}

}  // namespace
}  // namespace dictation
