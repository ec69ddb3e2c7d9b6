#include "tests/real_speech/word_error_rate.h"

#include <gtest/gtest.h>

namespace {

using testkit::speech_test::normalise;
using testkit::speech_test::word_errors;
using testkit::speech_test::words;
using W = std::vector<std::string>;

TEST(WordErrorRate, NormalisesCaseHyphensAndPunctuation) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"And so, my fellow Americans, ask not.", "and so my fellow americans ask not"},
      {"ill-disposed  cold-hearted", "ill disposed cold hearted"},
      {"  Mr. Dashwood's \"plan\"!\n", "mr dashwoods plan"},
      {"ten - meters", "ten meters"},
      {"caf\xC3\xA9 10", "caf\xC3\xA9 10"},
      {"", ""},
      {" ... ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise(c.in), c.out) << c.in;
  EXPECT_EQ(words("Go forward, ten meters."), (W{"go", "forward", "ten", "meters"}));
  EXPECT_TRUE(words(" , ").empty());
}

TEST(WordErrorRate, CountsSubstitutionsInsertionsAndDeletions) {
  const W ref{"he", "was", "not", "an", "ill", "disposed", "young", "man"};
  EXPECT_EQ(word_errors(ref, ref), 0u);
  EXPECT_EQ(word_errors(ref, W{"he", "was", "not", "an", "ill", "sposed", "young", "man"}), 1u);
  EXPECT_EQ(word_errors(ref, W{"he", "was", "not", "an", "ill", "young", "man"}), 1u);
  EXPECT_EQ(word_errors(ref, W{"oh", "he", "was", "not", "an", "ill", "disposed", "young", "man"}), 1u);
  EXPECT_EQ(word_errors(ref, W{}), ref.size());
  EXPECT_EQ(word_errors(W{}, W{"a", "b"}), 2u);
  EXPECT_EQ(word_errors(W{"a", "b", "c"}, W{"c", "b", "a"}), 2u);
}

TEST(WordErrorRate, TallyWeighsUtterancesByTheirLength) {
  testkit::speech_test::WerTally t;
  EXPECT_EQ(t.rate(), 0.0);
  t.add("one two three four", "one two three four");
  t.add("five six", "five seven");
  EXPECT_EQ(t.errors, 1u);
  EXPECT_EQ(t.ref_words, 6u);
  EXPECT_DOUBLE_EQ(t.rate(), 1.0 / 6.0);
}

}  // namespace
