#include "polish/polish_planner.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "polish/polish_protocol.h"

namespace polish {
namespace {

// n words "w0 w1 ..." with `end` after the last.
std::string words(std::size_t n, std::string_view end = "", std::string_view stem = "w") {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += (i ? " " : "") + std::string(stem) + std::to_string(i);
  return s + std::string(end);
}

std::string joined(const std::vector<PolishChunk>& chunks) {
  std::string s;
  for (const auto& c : chunks) s += c.prefix + c.body;
  return s;
}

std::vector<std::size_t> counts(const std::vector<PolishChunk>& chunks) {
  std::vector<std::size_t> out;
  for (const auto& c : chunks) out.push_back(polish_protocol::word_count(c.body));
  return out;
}

TEST(PolishPlanner, ShapesOfChunksAt160Words) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::size_t> want;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"white space only", " \n\n\t", {0}},
      {"exactly N", words(160, "."), {160}},
      {"161 words, sentences", words(100, ".") + " " + words(61, "."), {100, 61}},
      {"161 words, one sentence", words(161), {160, 1}},
      {"short paragraphs merge", words(100, ".") + "\n\n" + words(60, ".") + "\n\n" + words(1), {160, 1}},
      {"a short last paragraph stays alone", words(159) + "\n\n" + words(2), {159, 2}},
      {"a long paragraph's tail takes later short ones",
       words(120, ".") + " " + words(60, ".") + "\n\n" + words(10), {120, 70}},
      {"leading and trailing blank lines", "\n\n  " + words(5) + " \n\n\n", {5, 0}},
  };
  for (const auto& c : cases) {
    const auto chunks = plan_polish_chunks_with(c.text, 160);
    EXPECT_EQ(counts(chunks), c.want) << c.name;
    EXPECT_EQ(joined(chunks), c.text) << c.name;
    for (const auto& ch : chunks) {
      if (ch.body.empty()) continue;
      EXPECT_FALSE(base::text::is_space(base::text::first(ch.body))) << c.name;
      EXPECT_FALSE(base::text::is_space(base::text::last(ch.body))) << c.name;
    }
  }
}

TEST(PolishPlanner, CutsAndPrefixesKeepTheWhiteSpace) {
  const auto cut = plan_polish_chunks_with(words(161), 160);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[1], (PolishChunk{" ", "w160"}));

  // Two short sentences across a blank line: one chunk whose body holds the blank line.
  const auto merged = plan_polish_chunks_with("One two.\n\nThree four.", 160);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].body, "One two.\n\nThree four.");

  const auto edges = plan_polish_chunks_with("\n \n a b \n\n", 160);
  EXPECT_EQ(edges, (std::vector<PolishChunk>{{"\n \n ", "a b"}, {" \n\n", ""}}));

  // A non-breaking space and an ideographic space are white space too.
  EXPECT_EQ(counts(plan_polish_chunks_with("a\u00a0b\u3000c d", 2)), (std::vector<std::size_t>{2, 2}));
}

TEST(PolishPlanner, SentenceEndsAfterClosingMarks) {
  // N = 3: the paragraph is too long, so it is cut into sentences and packed.
  const std::string text = "He asked \"why?\" then left. Go now";
  const auto chunks = plan_polish_chunks_with(text, 3);
  EXPECT_EQ(joined(chunks), text);
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].body, "He asked \"why?\"");
  EXPECT_EQ(chunks[1].prefix, " ");
  EXPECT_EQ(chunks[1].body, "then left.");
  // A terminator followed by another character does not end a sentence ("3.5", "e.g").
  const auto kept = plan_polish_chunks_with("Pay 3.5 now e.g today ok", 3);
  EXPECT_EQ(counts(kept), (std::vector<std::size_t>{3, 3}));
  // N below 1 is taken as 1.
  EXPECT_EQ(counts(plan_polish_chunks_with("a b", 0)), (std::vector<std::size_t>{1, 1}));
}

}  // namespace
}  // namespace polish
