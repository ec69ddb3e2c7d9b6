#include "meeting_notes/summarize.h"

#include <gtest/gtest.h>

#include "base/logging.h"
#include "meeting_notes/fake_summary_client.h"
#include "meeting_notes/summarize_lines.h"

namespace meeting_notes::summarize {
namespace {

using testing::ScriptedClient;

using testing::segment;

// Transcript lines cost 800 tokens, so each line is a chunk of its own; other texts count
// their words.
void one_chunk_per_line(ScriptedClient& client) {
  client.token_override = [](std::string_view text) -> std::uint64_t {
    return text.starts_with("seg_") ? 800 : base::text::words(text).size();
  };
}

const TrackSpeakers kOneSided;

TEST(SummarizeSegments, BlankTranscriptAsksNothing) {
  ScriptedClient client;
  base::logging::ScopedCapture capture;
  const auto r = summarize_segments_with({segment(" "), segment("\n\t")}, client, kOneSided);
  EXPECT_EQ(r.error(), SummaryError::no_segments);
  EXPECT_TRUE(client.requests.empty());
  EXPECT_EQ(client.counts, 0u);
  EXPECT_TRUE(capture.contains("summary run: outcome=no_segments model_load_ms=n/a map_passes=0"));
}

TEST(SummarizeSegments, NotesOfATwoSidedMeeting) {
  const std::vector<storage::meetings::MeetingSegment> segments{
      segment("Thanks everyone for joining.", 10, 0),
      segment("I talked to Priya about the pricing deck.", 20, 1),
      segment("Priya will send the deck.", 75.9, 0),
      segment("Great, and ask Priya for the budget numbers.", 90, 1),
      segment("We decided to keep the budget flat.", 100, 0),
  };
  const auto speakers = TrackSpeakers::for_meeting(storage::meetings::MeetingKind::virtual_, segments);
  ScriptedClient client;
  client.load_ms = 1234;
  client.answer_text("map", R"({"narrative": "Priya will send the deck. The budget stays flat.",
    "actions": [{"text": "Priya will send the deck", "segment": "seg_0003"},
                {"text": "Book a venue in Paris", "segment": "seg_0009"}],
    "decisions": [{"text": "Keep the budget flat", "segment": "seg_0005"}], "questions": []})");
  client.answer_text("headline", R"({"title": "Budget and pricing deck",
    "key_points": ["Priya will send the deck", "We decided to keep the budget flat", "Ask Priya for the budget numbers"],
    "summary": "Priya will send the deck and the budget stays flat."})");
  base::logging::ScopedCapture capture;
  const auto r = summarize_segments_with(segments, client, speakers);
  ASSERT_TRUE(r) << error_name(r.error());

  ASSERT_EQ(client.requests.size(), 2u);  // one MAP, one headline, no REDUCE
  const auto& map = client.requests[0];
  EXPECT_EQ(map.kind, "summarize");
  EXPECT_EQ(map.mode, "map");
  EXPECT_GE(map.max_out, 384u);
  EXPECT_EQ(map.deadline_ms, std::max<std::uint64_t>(80ull * map.max_out, 60000));
  ASSERT_TRUE(map.grammar);
  EXPECT_NE(map.grammar->find("| \"\\\"seg_0005\\\"\"\n"), std::string::npos);
  EXPECT_TRUE(map.text.starts_with("seg_0001 (You): Thanks everyone for joining.\nseg_0002 (Call): I talked"));
  EXPECT_EQ(client.sent("reduce"), 0u);
  EXPECT_GT(client.requests[1].id, map.id);

  EXPECT_EQ(r->summary, "Priya will send the deck and the budget stays flat.");
  ASSERT_EQ(r->action_items.size(), 1u);
  EXPECT_EQ(r->action_items[0], (SummaryItem{"Priya will send the deck", "seg_0003", "You", 75.9}));
  EXPECT_EQ(r->decisions.size(), 1u);
  EXPECT_EQ(r->dropped, 1u);  // the item citing seg_0009
  EXPECT_EQ(r->chunks, 1u);
  EXPECT_EQ(r->model_id, "scripted-model");
  EXPECT_FALSE(r->truncated);
  EXPECT_TRUE(r->markdown.starts_with("## Budget and pricing deck\n\n### Summary\n\n"));
  EXPECT_NE(r->markdown.find("### Action items\n\n- **Priya** — Priya will send the deck (You, 00:01:15)\n"),
            std::string::npos);
  EXPECT_NE(r->markdown.find("### Decisions\n\n- Keep the budget flat (You, 00:01:40)"), std::string::npos);
  EXPECT_TRUE(capture.contains("summary run: outcome=ok model_load_ms=1234 map_passes=1 map_failed=0 map_ms="));
}

TEST(SummarizeSegments, EveryMapPassFailingIsRefused) {
  ScriptedClient client;
  one_chunk_per_line(client);
  base::logging::ScopedCapture capture;
  const auto r = summarize_segments_with({segment("One plan."), segment("Two plans."), segment("Three plans.")}, client, kOneSided);
  EXPECT_EQ(r.error(), SummaryError::protocol);
  EXPECT_EQ(client.sent("map"), 3u);
  EXPECT_EQ(client.sent("headline"), 0u);
  EXPECT_TRUE(capture.contains(
      "summary: every one of 3 MAP pass(es) failed — refusing to overwrite with a placeholder"));
  EXPECT_EQ(capture.count("summary: a MAP pass failed (protocol) — continuing"), 3);
  EXPECT_TRUE(capture.contains("outcome=protocol model_load_ms=n/a map_passes=3 map_failed=3"));
}

TEST(SummarizeSegments, OneGoodMapPassOfThreeGivesNotes) {
  ScriptedClient client;
  one_chunk_per_line(client);
  client.answer("map", std::unexpected(SummaryError::protocol));
  client.answer_text("map", R"({"narrative": "Sam will book the venue.", "actions":
      [{"text": "Sam will book the venue", "segment": "seg_0002"}], "decisions": [], "questions": []})");
  client.answer("map", std::unexpected(SummaryError::unavailable));
  const auto r = summarize_segments_with(
      {segment("The room was cold."), segment("Sam will book the venue."), segment("Lunch came late.")}, client, kOneSided);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->action_items.size(), 1u);
  // No headline summary, one narrative: it is the summary, with no REDUCE pass.
  EXPECT_EQ(r->summary, "Sam will book the venue.");
  EXPECT_EQ(client.sent("reduce"), 0u);
  EXPECT_EQ(r->chunks, 3u);
}

std::string narrative_answer(const std::string& narrative) {
  return R"({"narrative": ")" + narrative + R"(", "actions": [], "decisions": [], "questions": []})";
}

const std::vector<storage::meetings::MeetingSegment> kFive{
    segment("Alpha reviewed pricing."), segment("Bravo reviewed hiring."),  segment("Charlie reviewed budgets."),
    segment("Delta reviewed venues."),  segment("Echo reviewed launches."),
};

TEST(SummarizeSegments, ShortNarrativesAreCondensedInOneReducePass) {
  ScriptedClient client;
  one_chunk_per_line(client);
  for (const auto& s : kFive) client.answer_text("map", narrative_answer(s.text));
  client.answer_text("reduce", "Alpha, Bravo, Charlie, Delta and Echo reviewed pricing, hiring and budgets.");
  const auto r = summarize_segments_with(kFive, client, kOneSided);
  ASSERT_TRUE(r);
  ASSERT_EQ(client.sent("reduce"), 1u);
  const auto& reduce = client.requests.back();
  EXPECT_EQ(reduce.text,
            "Alpha reviewed pricing.\n\nBravo reviewed hiring.\n\nCharlie reviewed budgets.\n\nDelta reviewed "
            "venues.\n\nEcho reviewed launches.");
  EXPECT_EQ(reduce.max_out, 384u);
  EXPECT_EQ(reduce.deadline_ms, 90000u);
  EXPECT_FALSE(reduce.grammar);
  EXPECT_EQ(r->summary, "Alpha, Bravo, Charlie, Delta and Echo reviewed pricing, hiring and budgets.");
  EXPECT_FALSE(r->truncated);
  // The title comes from the summary when the headline gave none.
  EXPECT_TRUE(r->markdown.starts_with("## Alpha, Bravo, Charlie, Delta and Echo reviewed pricing,\n"));
}

TEST(SummarizeSegments, NarrativesTooBigToPairAreKeptAndMarkedShortened) {
  ScriptedClient client;
  client.token_override = [](std::string_view) -> std::uint64_t { return 800; };
  for (const auto& s : kFive) client.answer_text("map", narrative_answer(s.text));
  const auto r = summarize_segments_with(kFive, client, kOneSided);
  ASSERT_TRUE(r);
  EXPECT_EQ(client.sent("reduce"), 0u);
  EXPECT_TRUE(r->truncated);
  EXPECT_TRUE(r->summary.starts_with("Alpha reviewed pricing. Bravo reviewed hiring."));
  EXPECT_TRUE(r->markdown.ends_with("so the summary above may not cover all of it._"));
}

TEST(SummarizeSegments, CancelDuringAMapPass) {
  ScriptedClient client;
  client.answer("map", std::unexpected(SummaryError::cancelled));
  client.on_generate = [&](const polish::polish_protocol::PolishRequest&) { client.cancel = true; };
  base::logging::ScopedCapture capture;
  const auto r = summarize_segments_with({segment("We met.")}, client, kOneSided);
  EXPECT_EQ(r.error(), SummaryError::cancelled);
  EXPECT_EQ(client.sent("headline"), 0u);
  EXPECT_TRUE(capture.contains("summary run: outcome=cancelled"));
  EXPECT_TRUE(capture.contains("map_passes=1 map_failed=1"));
}

TEST(SummarizeSegments, NothingWorthStoringIsRefused) {
  ScriptedClient client;
  client.answer_text("map", narrative_answer(""));
  base::logging::ScopedCapture capture;
  const auto r = summarize_segments_with({segment("The weather was nice today.")}, client, kOneSided);
  EXPECT_EQ(r.error(), SummaryError::empty);
  EXPECT_TRUE(capture.contains(
      "summary: 1 MAP pass(es) answered with no content — refusing to store an empty summary"));
  EXPECT_TRUE(capture.contains("outcome=empty"));
  EXPECT_TRUE(capture.contains("rejections=1 v1_empty=1"));
}

TEST(SummarizeSegments, RunKeepsItsTallyApartFromTheCallers) {
  auto prev = install_tally();
  record_rejection("v6_preamble");
  ScriptedClient client;
  client.answer_text("map", narrative_answer(""));
  (void)summarize_segments_with({segment("The weather was nice today.")}, client, kOneSided);
  EXPECT_EQ(take_tally(std::move(prev)), (Tally{{"v6_preamble", 1}}));
}

TEST(SummarizeSegments, FailedChunkPlanningEndsTheRun) {
  ScriptedClient client;
  client.count_failure = "unavailable";
  EXPECT_EQ(summarize_segments_with({segment("We met.")}, client, kOneSided).error(), SummaryError::unavailable);
  EXPECT_TRUE(client.requests.empty());
}

TEST(SummaryRunLine, ReasonsSortedAfterTheTotal) {
  RunStats s;
  s.tally = {{"v3_ungrounded", 2}, {"v1_empty", 1}};
  s.map_passes = 3;
  s.map_failed = 1;
  s.map_ms = 42;
  EXPECT_EQ(summary_run_line(s),
            "summary run: outcome=ok model_load_ms=n/a map_passes=3 map_failed=1 map_ms=42 reduce_passes=0 "
            "reduce_failed=0 reduce_ms=0 rejections=3 v1_empty=1 v3_ungrounded=2");
  s.model_load_ms = 900;
  s.tally.clear();
  s.outcome = "cancelled";
  EXPECT_TRUE(summary_run_line(s).starts_with("summary run: outcome=cancelled model_load_ms=900 "));
  EXPECT_TRUE(summary_run_line(s).ends_with("rejections=0"));
}

}  // namespace
}  // namespace meeting_notes::summarize
