#include "meeting_notes/summarize_map.h"

#include <gtest/gtest.h>

namespace meeting_notes::summarize {
namespace {

const std::vector<std::string> kLabels{"seg_0001", "seg_0002", "seg_0003", "seg_0004"};
const char* kChunk =
    "seg_0001: Priya will send the pricing deck by Friday.\n"
    "seg_0002: Sam will book the venue for the offsite.\n"
    "seg_0003: Dan will draft the hiring plan.\n"
    "seg_0004: We decided to keep the budget flat.";

TEST(MapGrammar, ListsTheChunkLabelsAsEvidence) {
  const auto g = map_grammar({"seg_0001", "seg_0002"});
  ASSERT_TRUE(g);
  // The wire text, line for line.
  const std::string want =
      "root ::= \"{\" ws \"\\\"narrative\\\"\" ws \":\" ws string ws \",\" ws \"\\\"actions\\\"\" ws \":\" ws items ws \",\" "
      "ws \"\\\"decisions\\\"\" ws \":\" ws items ws \",\" ws \"\\\"questions\\\"\" ws \":\" ws items ws \"}\"\n"
      "items ::= \"[\" ws \"]\" | \"[\" ws item (ws \",\" ws item)* ws \"]\"\n"
      "item ::= \"{\" ws \"\\\"text\\\"\" ws \":\" ws string ws \",\" ws \"\\\"segment\\\"\" ws \":\" ws evid ws \"}\"\n"
      "string ::= \"\\\"\" char* \"\\\"\"\n"
      "char ::= [^\"\\\\] | \"\\\\\" [\"\\\\/bfnrt]\n"
      "evid ::= \"\\\"seg_0001\\\"\" | \"\\\"seg_0002\\\"\"\n"
      "ws ::= [ \\t\\n]*\n";
  EXPECT_EQ(*g, want);
  EXPECT_FALSE(map_grammar({}));
}

TEST(StripFences, DropsASurroundingFence) {
  EXPECT_EQ(strip_fences("  ```json\n{\"a\":1}\n```  "), "{\"a\":1}");
  EXPECT_EQ(strip_fences("```"), "");
  EXPECT_EQ(strip_fences(" {\"a\":1} "), "{\"a\":1}");
}

const char* kFull = R"({"narrative": "Owners were named. The budget stays flat.",
 "actions": [{"text": "Priya will send the pricing deck", "segment": "seg_0001"},
             {"text": "Sam will book the venue", "segment": "seg_0002"},
             {"text": "Dan will draft the hiring plan", "segment": "seg_0003"}],
 "decisions": [{"text": "Keep the budget flat", "segment": "seg_0004"}],
 "questions": []})";

TEST(ParseMapOutput, ReadsAWholeAnswerAndAFencedOne) {
  for (const std::string& answer : {std::string(kFull), "```json\n" + std::string(kFull) + "\n```"}) {
    const auto e = parse_map_output(answer, kLabels, kChunk);
    EXPECT_EQ(e.narrative, "Owners were named. The budget stays flat.");
    ASSERT_EQ(e.lists[0].size(), 3u);
    EXPECT_EQ(e.lists[0][2], (ExtractedItem{"Dan will draft the hiring plan", "seg_0003"}));
    EXPECT_EQ(e.lists[1].size(), 1u);
    EXPECT_TRUE(e.lists[2].empty());
    EXPECT_EQ(e.dropped, 0u);
  }
}

TEST(ParseMapOutput, SalvagesAnAnswerCutOffAtItsBudget) {
  const std::string full = kFull;
  // Cut inside the third action item: the first two and the narrative survive.
  const auto cut = full.substr(0, full.find("Dan will") + 3);
  auto e = parse_map_output(cut, kLabels, kChunk);
  EXPECT_EQ(e.narrative, "Owners were named. The budget stays flat.");
  EXPECT_EQ(e.lists[0].size(), 2u);
  EXPECT_TRUE(e.lists[1].empty());

  // Cut inside the narrative: complete sentences only, or nothing.
  EXPECT_EQ(parse_map_output(R"({"narrative": "Owners were named. The bud)", kLabels, kChunk).narrative,
            "Owners were named.");
  EXPECT_EQ(parse_map_output(R"({"narrative": "Owners were)", kLabels, kChunk).narrative, "");
  EXPECT_EQ(parse_map_output(R"({"narrative" "x"})", kLabels, kChunk).narrative, "");
  // Escapes: \" and \\ stand for themselves, \n and \t for white space.
  EXPECT_EQ(parse_map_output(R"({"narrative": "a \"b\" \\ c\nd\te\x"})", kLabels, kChunk).narrative,
            "a \"b\" \\ c\nd\tex");
}

TEST(ParseMapOutput, DropsItemsCitingAnotherChunkAndSkipsUnreadableOnes) {
  const char* answer = R"({"narrative": "",
   "actions": [{"text": "Priya will send the pricing deck", "segment": "seg_0009"},
               {"text": "Sam will book the venue", "segment": seg_0002},
               {"text": "Sam will book the venue", "segment": "seg_0002", "why": "said so"},
               {"text": "Sam will book", "text": "Dan will draft", "segment": "seg_0002"},
               {"text": "   ", "segment": "seg_0002"}],
   "decisions": [], "questions": []})";
  const auto e = parse_map_output(answer, kLabels, kChunk);
  EXPECT_EQ(e.lists[0], (std::vector<ExtractedItem>{{"Sam will book the venue", "seg_0002"}}));
  // seg_0009 and the blank text are dropped and counted; bad JSON and a repeated member are not.
  EXPECT_EQ(e.dropped, 2u);
}

TEST(MergeExtracts, KeepsTheFirstOfDuplicatesPerList) {
  MapExtract a, b;
  a.narrative = " First. ";
  a.decisions() = {{"Keep the budget flat.", "seg_0004"}};
  a.dropped = 2;
  b.narrative = "  ";
  b.decisions() = {{"keep the budget FLAT", "seg_0009"}};
  b.actions() = {{"Keep the budget flat", "seg_0009"}};  // other lists are never compared
  b.dropped = 1;
  const auto m = merge_extracts({a, b});
  EXPECT_EQ(m.decisions, (std::vector<ExtractedItem>{{"Keep the budget flat.", "seg_0004"}}));
  EXPECT_EQ(m.actions.size(), 1u);
  EXPECT_EQ(m.duplicates, 1u);
  EXPECT_EQ(m.dropped, 3u);
  EXPECT_EQ(m.narratives, (std::vector<std::string>{"First."}));
}

TEST(ParseJsonStrict, RefusesRepeatedMembersAndTrailingText) {
  EXPECT_TRUE(parse_json_strict(R"({"a": {"b": 1}, "c": {"b": 2}} )"));
  EXPECT_FALSE(parse_json_strict(R"({"a": {"b": 1, "b": 2}})"));
  EXPECT_FALSE(parse_json_strict(R"({"a": 1} x)"));
  EXPECT_FALSE(parse_json_strict("{\"a\": \"\xff\"}"));
}

}  // namespace
}  // namespace meeting_notes::summarize
