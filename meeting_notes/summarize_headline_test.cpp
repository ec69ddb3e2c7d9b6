#include "meeting_notes/summarize_headline.h"

#include <gtest/gtest.h>

#include "meeting_notes/fake_summary_client.h"

namespace meeting_notes::summarize {
namespace {

std::vector<TranscriptLine> lines_of(std::initializer_list<const char*> texts) {
  std::vector<TranscriptLine> out;
  for (const char* t : texts) out.push_back(TranscriptLine::make(out.size(), t, 0));
  return out;
}

const auto kLines = lines_of({
    "Welcome to the pricing review for the launch.",
    "Priya will send the pricing deck by Friday.",
    "The launch budget stays at 40000 dollars for three months.",
    "Sam will book the venue for the offsite.",
    "Dan will draft the hiring plan next week.",
    "Should we hire another designer?",
});
const auto kTranscript = transcript_text(kLines);

TEST(HeadlineGrammar, IsExactlyTheFixedText) {
  const auto g = headline_grammar();
  EXPECT_EQ(g.size(), 243u);
  EXPECT_EQ(g,
            "root ::= \"{\" ws \"\\\"title\\\":\" ws str \",\" ws \"\\\"key_points\\\":\" ws \"[\" ws str ws \",\" ws str ws "
            "\",\" ws str (ws \",\" ws str)? (ws \",\" ws str)? (ws \",\" ws str)? ws \"]\" ws \",\" ws \"\\\"summary\\\":\" ws "
            "str ws \"}\"\n"
            "str ::= \"\\\"\" [^\"\\\\\\n]+ \"\\\"\"\n"
            "ws ::= [ \\t\\n]*");
}

TEST(ParseHeadline, ReadsTheObjectAmidChatter) {
  const auto h = parse_headline(
      "Here you go: {\"title\": \" \\\"Pricing review.\\\" \", \"key_points\": [\"Priya will send the pricing "
      "deck\", \"Decisions: The launch budget stays at 40000 dollars\", \"The launch budget stays at 40000 "
      "dollars\"], \"summary\": \"The launch budget stays at 40000 dollars.\"} Hope that helps!",
      kTranscript);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->title, "Pricing review");
  // The labelled point and the bare one are the same point.
  EXPECT_EQ(h->key_points, (std::vector<std::string>{"Priya will send the pricing deck",
                                                     "The launch budget stays at 40000 dollars"}));
  EXPECT_EQ(h->summary, "The launch budget stays at 40000 dollars.");
}

TEST(ParseHeadline, RefusesWhatItCannotUse) {
  auto prev = install_tally();
  // An eleven-word title is refused; the rest stands with an empty title.
  const auto h = parse_headline(
      R"({"title": "one two three four five six seven eight nine ten eleven", "key_points": [],
          "summary": "Priya will send the pricing deck."})",
      kTranscript);
  EXPECT_EQ(take_tally(std::move(prev)), (Tally{{"v2_runaway", 1}}));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->title, "");
  const char* unusable[] = {
      "no object here",
      R"({"title": "Pricing", "summary": "x"})",                                       // key_points missing
      R"({"title": "Pricing", "title": "Pricing", "key_points": [], "summary": ""})",  // repeated member
      R"({"title": "Pricing", "key_points": [1], "summary": ""})",
      R"({"title": "Invented title words", "key_points": [], "summary": " "})",  // nothing survives
  };
  for (const char* out : unusable) EXPECT_FALSE(parse_headline(out, kTranscript)) << out;
}

TEST(ParseHeadline, KeepsSixDistinctKeyPoints) {
  const auto h = parse_headline(
      R"({"title": "Pricing review", "key_points": ["Welcome to the pricing review",
          "Priya will send the pricing deck", "The launch budget stays at 40000 dollars",
          "Sam will book the venue", "Dan will draft the hiring plan", "Should we hire another designer",
          "The offsite venue"], "summary": ""})",
      kTranscript);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->key_points.size(), 6u);
  EXPECT_EQ(h->key_points.back(), "Should we hire another designer");
}

TEST(KeyPoints, LabelsDuplicatesAndBackfill) {
  EXPECT_EQ(strip_section_label("  Action items:  ship it "), "ship it");
  EXPECT_EQ(strip_section_label("decisions: keep"), "decisions: keep");
  EXPECT_EQ(dedupe_key_points({"Decisions: Keep the budget flat", "Keep the budget flat", "  ", "Summary:"}),
            (std::vector<std::string>{"Keep the budget flat"}));

  // No usable key points: the sentence with a number word, a time word and digits comes
  // first, and at most three are filled in; questions never are.
  const auto points = backfill_key_points({}, kLines, {"Priya"}, kTranscript);
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(points[0], "The launch budget stays at 40000 dollars for three months.");
  for (const auto& p : points) EXPECT_EQ(p.find('?'), std::string::npos);
  // Three points already: nothing is added.
  const std::vector<std::string> three{"Priya sends the deck", "Sam books the venue", "Dan drafts the plan"};
  EXPECT_EQ(backfill_key_points(three, kLines, {}, kTranscript), three);
}

TEST(FallbackTitle, FirstSentenceOfTheSummary) {
  EXPECT_EQ(fallback_title("One two three four five six seven eight nine ten eleven. Next."),
            "One two three four five six seven eight");
  EXPECT_EQ(fallback_title("Ok. The budget stays flat now!"), "The budget stays flat now");
  EXPECT_EQ(fallback_title(""), "Meeting notes");
}

TEST(HeadlinePass, AsksOnceAndFallsBackToTheTranscript) {
  testing::ScriptedClient client;
  client.answer_text("headline", R"({"title": "Pricing review", "key_points": ["Priya will send the pricing deck",
      "Sam will book the venue", "Dan will draft the hiring plan"], "summary": "Owners were named."})");
  auto h = headline_pass(client, kLines, {}, {});
  ASSERT_EQ(client.requests.size(), 1u);
  const auto& r = client.requests[0];
  EXPECT_EQ(r.kind, "summarize");
  EXPECT_EQ(r.mode, "headline");
  EXPECT_EQ(r.max_out, 448u);
  EXPECT_EQ(r.deadline_ms, 90000u);
  EXPECT_EQ(r.grammar, std::string(headline_grammar()));
  // The source has no labels.
  EXPECT_TRUE(r.text.starts_with("Welcome to the pricing review for the launch.\nPriya will"));
  EXPECT_EQ(h.title, "Pricing review");
  EXPECT_EQ(h.key_points.size(), 3u);

  // A failed pass: empty headline, key points from the transcript.
  testing::ScriptedClient failing;
  h = headline_pass(failing, kLines, {}, {});
  EXPECT_EQ(h.title, "");
  EXPECT_EQ(h.summary, "");
  EXPECT_EQ(h.key_points.size(), 3u);
  // Cancelled: nothing is sent.
  testing::ScriptedClient cancelled;
  cancelled.cancel = true;
  headline_pass(cancelled, kLines, {}, {});
  EXPECT_TRUE(cancelled.requests.empty());
  // No lines: nothing is sent at all.
  testing::ScriptedClient idle;
  EXPECT_TRUE(headline_pass(idle, {}, {}, {}).key_points.empty());
  EXPECT_TRUE(idle.requests.empty());
}

TEST(HeadlineSource, NarrativesStandInForALongTranscript) {
  testing::ScriptedClient counter;
  const auto with_speaker = std::vector<TranscriptLine>{TranscriptLine::make(0, "a  b", 0).with_speaker("Call")};
  EXPECT_EQ(headline_source(with_speaker, {}, counter), "Call: a b");
  counter.token_override = [](std::string_view) -> std::uint64_t { return 1401; };
  EXPECT_EQ(headline_source(with_speaker, {"First part.", " ", "Second  part."}, counter),
            "First part. Second part.");
  EXPECT_EQ(headline_source(with_speaker, {" "}, counter), "Call: a b");
}

}  // namespace
}  // namespace meeting_notes::summarize
