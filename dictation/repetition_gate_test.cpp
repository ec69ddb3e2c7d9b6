#include "dictation/repetition_gate.h"

#include <gtest/gtest.h>

#include <string>

namespace dictation {
namespace {

// `n` distinct words "w0 w1 …", each followed by a space.
std::string distinct_words(std::size_t n, std::size_t from = 0) {
  std::string out;
  for (std::size_t k = from; k < from + n; ++k) out += "w" + std::to_string(k) + " ";
  return out;
}

TEST(RepetitionGateTest, VerdictsOnShortTexts) {
  const std::string twenty = distinct_words(20);
  const std::string eleven = distinct_words(11);
  struct Case {
    std::string text;
    LoopVerdict verdict;
  };
  const Case cases[] = {
      {"", {}},
      {" \n\t ", {}},
      {"thank you thank you thank you thank you", {true, std::nullopt}},
      {twenty + "no no no no", {true, twenty.size()}},
      {twenty + "no no no", {}},
      {"No. no, NO no and then we left the room", {}},
      {"No. no, NO no no. No! no no", {true, std::nullopt}},
      {eleven + "go go go go", {true, std::nullopt}},
      {"w0 " + eleven + "go go go go", {true, eleven.size() + 3}},
      {"la-la-la-la", {true, std::nullopt}},
      {"----", {true, std::nullopt}},
      {"extraordinarily-extraordinarily-extraordinarily-extraordinarily", {}},
      {"a-b-a-b-a-b well done", {}},
      {"one two three four five", {}},
      {"a a b b c", {}},
      {"a b a b a b", {}},
      {"a b a b a b a", {true, std::nullopt}},
      {"go go go ! go", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(degenerate_cutoff(c.text), c.verdict) << c.text;
}

TEST(RepetitionGateTest, LongTextsTolerateLongerRuns) {
  const std::string sixty = distinct_words(60);
  EXPECT_EQ(degenerate_cutoff(sixty + "yes yes yes yes yes yes yes"), LoopVerdict{});
  EXPECT_EQ(degenerate_cutoff(sixty + "yes yes yes yes yes yes yes yes"), (LoopVerdict{true, sixty.size()}));
  EXPECT_EQ(degenerate_cutoff(sixty + "Yes yes, YES yes yes. yes Yes! yes yes yes yes"), LoopVerdict{});
  EXPECT_EQ(degenerate_cutoff(sixty + "Yes yes, YES yes yes. yes Yes! yes yes yes yes Yes"),
            (LoopVerdict{true, sixty.size()}));
}

TEST(RepetitionGateTest, RatioWindowsSlideInStepsOfFifty) {
  // 180 words: only the window at 0 fits, and its ratio is fine even with a poor tail.
  std::string poor_tail;
  for (int k = 0; k < 30; ++k) poor_tail += (k % 2 ? "ab " : "cd ");
  EXPECT_EQ(degenerate_cutoff(distinct_words(150) + poor_tail), LoopVerdict{});
  // 200 words whose last 150 hold few distinct words: the window at 50 cuts there.
  std::string tail;
  for (int k = 0; k < 150; ++k) tail += "x" + std::to_string(k % 40) + " ";
  const std::string head = distinct_words(50);
  EXPECT_EQ(degenerate_cutoff(head + tail), (LoopVerdict{true, head.size()}));
  EXPECT_DOUBLE_EQ(unique_ratio({"a", "b", "a", "a"}), 0.5);
  EXPECT_DOUBLE_EQ(unique_ratio({}), 0.0);
}

}  // namespace
}  // namespace dictation
