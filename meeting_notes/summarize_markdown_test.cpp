#include "meeting_notes/summarize_markdown.h"

#include <gtest/gtest.h>

#include <cmath>

namespace meeting_notes::summarize {
namespace {

SummaryItem item(std::string text, double at, std::optional<std::string> speaker = std::nullopt) {
  return {std::move(text), "seg_0001", std::move(speaker), at};
}

std::string notes(const Headline& h, std::string_view summary, const std::vector<SummaryItem>& actions = {},
                  const std::vector<SummaryItem>& decisions = {}, const std::vector<SummaryItem>& questions = {},
                  std::uint64_t cut = 0, std::uint64_t chunks = 1, bool shortened = false,
                  const std::vector<std::string>& names = {}) {
  return render_notes(h, names, summary, actions, decisions, questions, cut, chunks, shortened);
}

TEST(ItemTime, HoursMinutesSeconds) {
  const std::pair<double, const char*> cases[] = {
      {75.9, "00:01:15"}, {3725, "01:02:05"}, {0, "00:00:00"},        {-5, "00:00:00"},
      {NAN, "00:00:00"},  {INFINITY, "5124095576030431:00:15"}, {360000, "100:00:00"},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(item_time(s), want) << s;
}

TEST(RenderNotes, Layout) {
  EXPECT_EQ(notes({"Weekly sync", {}, ""}, ""), "## Weekly sync");
  EXPECT_EQ(notes({" ", {}, ""}, " We met. "), "### Summary\n\nWe met.");
  // One key point is not a section; two are.
  EXPECT_EQ(notes({"T", {"Only one"}, ""}, ""), "## T");
  EXPECT_EQ(notes({"T", {"Key points: One", "Two"}, ""}, ""), "## T\n\n### Key points\n\n- One\n- Two");
  EXPECT_EQ(notes({}, "", {}, {item("Keep the budget flat", 3725)}), "### Decisions\n\n- Keep the budget flat (01:02:05)");
  EXPECT_EQ(notes({}, ""), std::string(kNoSummary));
}

TEST(RenderNotes, ActionItemsNameTheirOwnerAndSide) {
  const auto md = notes({}, "", {item("Priya will send the deck", 75.9, "You")}, {}, {}, 0, 1, false, {"Priya"});
  EXPECT_EQ(md, "### Action items\n\n- **Priya** — Priya will send the deck (You, 00:01:15)");
  // Unknown owner: no prefix.
  EXPECT_EQ(notes({}, "", {item("Send the deck", 1)}), "### Action items\n\n- Send the deck (00:00:01)");
}

TEST(RenderNotes, EverySectionInOrderWithFooters) {
  const auto md = notes({"Plan", {"A point", "Another point"}, ""}, "We planned.", {item("Send it", 1, "Call")},
                        {item("Ship in May", 2)}, {item("Who hosts?", 3, "You")}, 2, 5, true);
  EXPECT_EQ(md,
            "## Plan\n\n"
            "### Summary\n\nWe planned.\n\n"
            "### Key points\n\n- A point\n- Another point\n\n"
            "### Action items\n\n- Send it (Call, 00:00:01)\n\n"
            "### Decisions\n\n- Ship in May (00:00:02)\n\n"
            "### Open questions\n\n- Who hosts? (You, 00:00:03)\n\n"
            "_2 of 5 parts of this meeting were too long for one pass and were truncated._\n"
            "_Part of this meeting did not fit the model in one pass and was shortened before summarizing, so the "
            "summary above may not cover all of it._");
}

TEST(RenderSummary, FootersAlone) {
  EXPECT_EQ(render_summary("", {}, {}, 2, 5, false),
            "_2 of 5 parts of this meeting were too long for one pass and were truncated._");
  EXPECT_EQ(render_summary("  ", {}, {}, 0, 5, false), std::string(kNoSummary));
  EXPECT_EQ(render_summary("S.", {}, {item("Q?", 0)}, 0, 1, false), "S.\n\n### Open questions\n\n- Q? (00:00:00)");
}

}  // namespace
}  // namespace meeting_notes::summarize
