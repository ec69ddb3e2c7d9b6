#include "meeting_notes/summarize_checks.h"

#include <gtest/gtest.h>

#include "base/logging.h"

namespace meeting_notes::summarize {
namespace {

// Runs `body` with a fresh tally and gives what it recorded.
template <typename F>
Tally tally_of(F&& body) {
  auto prev = install_tally();
  body();
  return take_tally(std::move(prev));
}

const char* kChunk =
    "seg_0001: Priya will send the pricing deck by Friday.\n"
    "seg_0002 (Call): The budget stays at 40000 dollars, mail ops@example.com for access.\n"
    "seg_0003: We agreed to move the launch to May.\n"
    "seg_0004: Should we hire another designer?";

TEST(ValidateItem, RejectsEachKindOfBadItemUnderItsReason) {
  std::string forty_one;
  for (int i = 0; i < 41; ++i) forty_one += "pricing ";
  const std::pair<std::string, const char*> cases[] = {
      {"", "v1_empty"},
      {"   ", "v1_empty"},
      {forty_one, "v2_runaway"},
      {"Marketing hires three contractors tomorrow", "v3_ungrounded"},
      {"The budget stays at 400 dollars", "v4_invented_digits"},
      {"Mail ops@example.net for access", "v5_invented_contact"},
      {"Sure, Priya will send the pricing deck", "v6_preamble"},
      {"```Priya will send the pricing deck", "v6_template_leak"},
      {"Priya will send the pricing deck <think>", "v6_template_leak"},
      {"Priya will send the pricing deck " + [] { std::string w; for (int i = 0; i < 7; ++i) w += "\u4ef7\u683c\u8868"; return w; }(), "v7_script_drift"},
  };
  for (const auto& [text, reason] : cases) {
    std::optional<std::string> got;
    const auto t = tally_of([&] { got = validate_item(kChunk, text); });
    EXPECT_FALSE(got) << text;
    EXPECT_EQ(t, (Tally{{reason, 1}})) << text;
  }
  // What the chunk does say passes, trimmed; its figure and address are its own.
  for (const char* ok : {"  Priya will send the pricing deck  ", "The budget stays at 40000 dollars",
                         "Mail ops@example.com for access."}) {
    std::optional<std::string> got;
    const auto t = tally_of([&] { got = validate_item(kChunk, ok); });
    EXPECT_TRUE(got) << ok;
    EXPECT_TRUE(t.empty()) << ok;
  }
  EXPECT_EQ(validate_item(kChunk, "  Priya will send the pricing deck  "), "Priya will send the pricing deck");
}

TEST(Overlaps, EdgeValues) {
  EXPECT_EQ(grounded("anything", "it is ok"), 1.0);  // no anchor word in the text
  EXPECT_EQ(grounded("send the deck", "send the slides"), 0.5);
  EXPECT_EQ(point_overlap("", ""), 1.0);
  EXPECT_EQ(point_overlap("", "budget review"), 0.0);
  EXPECT_EQ(point_overlap("budget review", "the budget"), 1.0);
  EXPECT_EQ(overlap({"budget", "budget", "deck"}, "The budget."), 2u);
  EXPECT_TRUE(same_item("Send the deck.", "send THE deck"));
  EXPECT_FALSE(same_item("Send the deck", "Deck the send"));
}

TEST(ClassifyItem, EnglishRulesResortItems) {
  using K = ItemKind;
  const std::tuple<K, const char*, K> cases[] = {
      {K::action, "We decided to move the launch", K::decision},
      {K::decision, "Priya will stay on as lead", K::decision},
      {K::action, "Thanks everyone for joining", K::drop},
      {K::action, "Send the deck to Priya", K::action},
      {K::decision, "Should we move the launch?", K::question},
      {K::decision, "Nobody decided on the venue", K::question},
      {K::decision, "Priya will send the deck", K::action},
      {K::action, "The pricing will be finalized next week", K::decision},
      {K::action, "The deck", K::drop},
      {K::action, "The deck will go out Monday", K::action},
      {K::action, "Budget review", K::drop},
      {K::action, "Maybe later", K::drop},
      {K::action, "Maybe we should follow up", K::action},
      {K::action, "Priya sends notes", K::action},
      {K::decision, "whether to hire", K::question},
      {K::question, "Pricing for Europe", K::question},
      {K::action, "Great work - thanks everyone", K::drop},
  };
  for (const auto& [kind, text, want] : cases) EXPECT_EQ(classify_item(kind, text), want) << text;
}

TEST(ClassifyExtract, MovesItemsAndCountsDrops) {
  MapExtract e;
  e.actions() = {{"We decided to move the launch", "seg_0003"}, {"Thanks everyone for joining", "seg_0001"},
                 {"Send the deck to Priya", "seg_0001"}};
  e.decisions() = {{"Should we move the launch?", "seg_0003"}};
  classify_extract(e);
  EXPECT_EQ(e.actions(), (std::vector<ExtractedItem>{{"Send the deck to Priya", "seg_0001"}}));
  EXPECT_EQ(e.decisions(), (std::vector<ExtractedItem>{{"We decided to move the launch", "seg_0003"}}));
  EXPECT_EQ(e.questions(), (std::vector<ExtractedItem>{{"Should we move the launch?", "seg_0003"}}));
  EXPECT_EQ(e.dropped, 1u);
}

std::vector<TranscriptLine> lines_of(std::initializer_list<const char*> texts) {
  std::vector<TranscriptLine> out;
  for (const char* t : texts) out.push_back(TranscriptLine::make(out.size(), t, 0));
  return out;
}

TEST(GroundExtract, ReattachesCompletesAndDeduplicates) {
  const auto lines = lines_of({
      "Priya will send the deck.",            // overlooked owner commitment
      "We agreed to move the launch to May.",  // overlooked decision
      "The venue budget needs a second look.",
      "Is the venue booked?",  // overlooked question
      "Lunch was good.",
  });
  const std::string chunk = "seg_0001: Priya will send the deck.\nseg_0002: We agreed to move the launch to May.\n"
                            "seg_0003: The venue budget needs a second look.\nseg_0004: Is the venue booked?\n"
                            "seg_0005: Lunch was good.";
  MapExtract e;
  e.actions() = {
      {"Review the venue budget", "seg_0005"},   // shares two words with seg_0003
      {"Review the venue budget.", "seg_0003"},  // same item once re-attached
      {"Review lunch plans", "seg_0001"},        // shares no word with seg_0001 and fewer than two elsewhere
  };
  ground_extract_with(e, lines, chunk, {"Priya"});
  EXPECT_EQ(e.actions(), (std::vector<ExtractedItem>{{"Review lunch plans", "seg_0001"},
                                                     {"Review the venue budget", "seg_0003"}}));
  EXPECT_EQ(e.decisions(), (std::vector<ExtractedItem>{{"We agreed to move the launch to May", "seg_0002"}}));
  EXPECT_EQ(e.questions(), (std::vector<ExtractedItem>{{"Is the venue booked?", "seg_0004"}}));

  // A line nobody cites is an action item when its owner is one of the names.
  MapExtract fresh;
  ground_extract_with(fresh, lines, chunk, {"priya"});
  EXPECT_EQ(fresh.actions(), (std::vector<ExtractedItem>{{"Priya will send the deck", "seg_0001"}}));
  MapExtract none;
  ground_extract_with(none, lines, chunk, {"Sam"});
  EXPECT_TRUE(none.actions().empty());
}

TEST(ValidateNarrative, KeepsSupportedSentencesAndRefusesNonSummaries) {
  const std::string source = "seg_0001: The budget review went on well enough.\nseg_0002: We finished the hiring plan.";
  // The budget was never said to be done; the hiring plan was.
  EXPECT_EQ(validate_narrative(source, " The budget is done. The hiring plan is finished. "),
            "The hiring plan is finished.");
  {
    base::logging::ScopedCapture capture;
    EXPECT_EQ(validate_narrative(source, "The budget review went well."), "The budget review went well.");
    EXPECT_TRUE(capture.contains("every sentence claims a status the meeting never stated"));
  }
  std::string long_source;
  for (int i = 0; i < 260; ++i) long_source += "budget ";
  std::optional<std::string> got;
  const auto t = tally_of([&] { got = validate_narrative(long_source, long_source); });
  EXPECT_FALSE(got);
  EXPECT_EQ(t, (Tally{{"v2_not_a_summary", 1}}));
  const auto empty = tally_of([&] { got = validate_narrative(source, "  "); });
  EXPECT_EQ(empty, (Tally{{"v1_empty", 1}}));
}

}  // namespace
}  // namespace meeting_notes::summarize
