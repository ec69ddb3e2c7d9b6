#include "transcription/chunk_merge.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace transcription::long_audio {
namespace {

using asr_engine::TimedKind;
using asr_engine::TimedSpan;
using asr_engine::TimedTranscript;

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  for (auto w : base::text::words(s)) out.emplace_back(w);
  return out;
}

ChunkOutcome timed(std::uint64_t index, double start, double end, BoundaryKind start_kind,
                   std::vector<TimedSpan> spans) {
  ChunkOutcome o;
  o.index = index;
  o.content_start = start;
  o.content_end = end;
  o.audio_start = std::max(start - 2.0, 0.0);
  o.start_boundary = start_kind;
  o.timestamp_kind = TimedKind::Word;
  for (const auto& s : spans) o.text += (o.text.empty() ? "" : " ") + s.text;
  o.spans = std::move(spans);
  return o;
}

ChunkOutcome text_only(std::uint64_t index, double start, double end, std::string text) {
  ChunkOutcome o;
  o.index = index;
  o.content_start = start;
  o.content_end = end;
  o.text = std::move(text);
  return o;
}

TEST(Unitext, SplitsTrimsAndNormalisesOnUnicodeWhiteSpace) {
  EXPECT_EQ(split("  one\ttwo\n\nthree\xC2\xA0" "four  "),
            (std::vector<std::string>{"one", "two", "three", "four"}));
  EXPECT_TRUE(split(" \t\n").empty());
  EXPECT_EQ(base::text::trim("\xE2\x80\x83 hi there \n"), "hi there");
  EXPECT_EQ(base::text::alnum_lower("Hello,"), base::text::alnum_lower("hello"));
  EXPECT_EQ(base::text::alnum_lower("\xC3\x89t\xC3\xA9-42!"),
            "\xC3\xA9t\xC3\xA9"
            "42");
  EXPECT_EQ(base::text::alnum_lower("-"), "");
}

TEST(FromTranscript, MovesWordsIntoTrackTimeAndPrefersWordsOverSegments) {
  const ChunkWindow w{3, 28.0, 60.0, 30.0, 60.0, BoundaryKind::FixedClock, BoundaryKind::Edge};
  TimedTranscript t;
  t.text = "hello there";
  t.kind = TimedKind::Word;
  t.segments = {{0.0, 5.0, "hello there"}};
  t.words = {{1.0, 1.5, "hello"}, {1.5, 1.6, ""}, {2.0, 2.5, "there"}};
  const auto o = ChunkOutcome::from_transcript(w, t);
  EXPECT_EQ(o.status, ChunkStatus::Done);
  EXPECT_EQ(o.index, 3u);
  EXPECT_EQ(o.start_boundary, BoundaryKind::FixedClock);
  EXPECT_EQ(o.spans, (std::vector<TimedSpan>{{29.0, 29.5, "hello"}, {30.0, 30.5, "there"}}));

  t.words.clear();
  const auto seg = ChunkOutcome::from_transcript(w, t);
  EXPECT_EQ(seg.spans, (std::vector<TimedSpan>{{28.0, 33.0, "hello there"}}));
}

TEST(Assemble, SingleWindowKeepsItsTextAndSpans) {
  auto t = assemble({timed(0, 0, 10, BoundaryKind::Edge, {{1, 2, "Hi"}, {3, 4, "there."}})}, 0, 1,
                    0, false);
  EXPECT_EQ(t.text, "Hi there.");
  EXPECT_EQ(t.spans.size(), 2u);
  EXPECT_EQ(t.seams, 0u);
  EXPECT_TRUE(t.timed_merge);
  EXPECT_EQ(t.chunks_decoded, 1u);
}

TEST(Assemble, TimedSeamKeepsTheLaterCopyOfASharedWord) {
  // Cut at 30 s in a pause: both windows heard "okay" near the cut.
  auto first = timed(0, 0, 30, BoundaryKind::Edge, {{28.0, 28.5, "so"}, {29.8, 30.1, "okay"}});
  first.end_boundary = BoundaryKind::Silence;
  auto second = timed(1, 30, 60, BoundaryKind::Silence,
                      {{28.5, 28.9, "so"}, {29.9, 30.3, "Okay."}, {31.0, 31.5, "next"}});
  auto t = assemble({second, first}, 0, 2, 0, false);  // order does not matter
  EXPECT_EQ(t.text, "so Okay. next");
  EXPECT_EQ(t.seams, 1u);

  // The same word 1.5 s apart is a different word: both stay.
  auto far = timed(1, 30, 60, BoundaryKind::Silence, {{31.3, 31.6, "okay"}});
  auto near_first = timed(0, 0, 30, BoundaryKind::Edge, {{29.8, 29.95, "okay"}});
  EXPECT_EQ(assemble({near_first, far}, 0, 2, 0, false).text, "okay okay");
}

TEST(Assemble, ClockCutMatchesAWordThatEndedJustBeforeTheCut) {
  // On a clock cut the two copies need not overlap: ending within 0.12 s of the cut is near.
  auto first = timed(0, 0, 30, BoundaryKind::Edge, {{29.7, 29.9, "word"}});
  auto second = timed(1, 30, 60, BoundaryKind::FixedClock, {{30.0, 30.4, "word"}});
  EXPECT_EQ(assemble({first, second}, 0, 2, 0, false).text, "word");
  second.start_boundary = BoundaryKind::Silence;
  EXPECT_EQ(assemble({first, second}, 0, 2, 0, false).text, "word word");
}

TEST(Assemble, AnyTextWithoutTimingSwitchesTheWholeTakeToTheWordJoin) {
  auto first = timed(0, 0, 30, BoundaryKind::Edge, {{20, 21, "we"}, {22, 23, "will"}});
  auto second = text_only(1, 30, 60, "we will ship it");
  second.timestamp_kind = TimedKind::None;
  auto t = assemble({first, second}, 0, 2, 0, false);
  EXPECT_FALSE(t.timed_merge);
  EXPECT_EQ(t.text, "we will we will ship it");  // two shared words are no anchor
  EXPECT_EQ(t.unanchored_seams, 1u);
}

TEST(WordJoin, FindsTheAnchorAtEachSeam) {
  struct Case {
    const char* merged;
    const char* next;
    const char* text;
    std::uint64_t dropped, skipped, unanchored;
  };
  const Case cases[] = {
      // Lead-in repeated: anchor "ship it next week" (q=4, r=0, k=0).
      {"we will ship it next week", "ship it next week and then",
       "we will ship it next week and then", 0, 0, 0},
      // A word cut on the clock: "wee" dropped (r=1), continue with "week".
      {"we will ship it next wee", "we will ship it next week",
       "we will ship it next week", 1, 0, 0},
      // Noise before the lead-in is skipped (k=1); keys ignore case and punctuation.
      {"so we will ship it", "uh We will, ship it. Done", "so we will ship it Done", 0, 1, 0},
      // Fewer than three shared words: appended whole.
      {"alpha beta gamma", "beta gamma delta", "alpha beta gamma beta gamma delta", 0, 0, 1},
  };
  for (const auto& c : cases) {
    const auto m = merge_chunk_tokens_segmented({split(c.merged), split(c.next)});
    std::string joined;
    for (const auto& w : m.words) joined += (joined.empty() ? "" : " ") + w;
    EXPECT_EQ(joined, c.text) << c.merged << " | " << c.next;
    EXPECT_EQ(m.seams, 1u);
    EXPECT_EQ(m.tail_dropped, c.dropped) << c.merged;
    EXPECT_EQ(m.head_skipped, c.skipped) << c.merged;
    EXPECT_EQ(m.unanchored, c.unanchored) << c.merged;
  }
}

TEST(WordJoin, LongestAnchorWinsAndEarlierRangesAreClamped) {
  // The nine-word lead-in is found before any shorter anchor is tried.
  const auto m = merge_chunk_tokens_segmented(
      {split("x a b c d e f g h i j k"), split("c d e f g h i j k l")});
  ASSERT_EQ(m.ranges.size(), 2u);
  EXPECT_EQ(m.words.back(), "l");
  EXPECT_EQ(m.ranges[0], (std::pair<std::size_t, std::size_t>{0, 12}));
  EXPECT_EQ(m.ranges[1], (std::pair<std::size_t, std::size_t>{12, 13}));

  // A dropped tail word shortens the earlier window's range.
  const auto d = merge_chunk_tokens_segmented({split("one two three four fiv"),
                                               split("two three four five six")});
  EXPECT_EQ(d.ranges[0], (std::pair<std::size_t, std::size_t>{0, 4}));
  EXPECT_EQ(d.ranges[1], (std::pair<std::size_t, std::size_t>{4, 6}));
}

TEST(Assemble, FailedWindowBetweenTwoDecodedOnesIsAnUnanchoredSeam) {
  ChunkWindow mid{1, 28, 60, 30, 60, BoundaryKind::FixedClock, BoundaryKind::FixedClock};
  auto t = assemble({text_only(0, 0, 30, "one two three four"),
                     ChunkOutcome::failed(mid, "boom"),
                     text_only(2, 60, 90, "two three four five six")},
                    0, 2, 0, false);
  EXPECT_EQ(t.text, "one two three four five six");  // joins against the text before the gap
  EXPECT_EQ(t.seams, 2u);
  EXPECT_EQ(t.unanchored_seams, 1u);
  EXPECT_EQ(t.failed_windows, 1u);
  EXPECT_DOUBLE_EQ(t.processed_through_seconds, 90.0);
  ASSERT_EQ(t.spans.size(), 2u);  // the failed window gets no span
  EXPECT_EQ(t.spans[0].text, "one two three four");
  EXPECT_EQ(t.spans[1].text, "five six");
  EXPECT_DOUBLE_EQ(t.spans[1].start_seconds, 60.0);
}

// Windows cut in a pause share no audio: a sentence said again after the pause reads
// like a lead-in heard twice, but is kept, and such a seam is no unanchored one.
TEST(Assemble, WindowsWithoutALeadInKeepRepeatedSpeechWhole) {
  auto again = text_only(1, 14, 30, "ask not what your country can do for you");
  again.audio_start = 14;
  auto lead_in = text_only(1, 14, 30, "ask not what your country can do for you");
  lead_in.audio_start = 12;
  const auto first = text_only(0, 0, 14, "and so ask not what your country can do for you");
  auto kept = assemble({first, again}, 0, 2, 0, false);
  EXPECT_EQ(kept.text, "and so ask not what your country can do for you ask not what your country can do for you");
  EXPECT_EQ(kept.unanchored_seams, 0u);
  EXPECT_EQ(kept.seams, 1u);
  // With a lead-in the same words are the overlap heard twice, and are joined once.
  EXPECT_EQ(assemble({first, lead_in}, 0, 2, 0, false).text, "and so ask not what your country can do for you");
}

TEST(Assemble, NothingDecodedGivesAnEmptyWordJoin) {
  auto t = assemble({}, 3, 0, 5, true);
  EXPECT_EQ(t.text, "");
  EXPECT_FALSE(t.timed_merge);
  EXPECT_EQ(t.seams, 0u);
  EXPECT_EQ(t.chunks_resumed, 3u);
  EXPECT_EQ(t.yields, 5u);
  EXPECT_TRUE(t.incomplete);
  EXPECT_DOUBLE_EQ(t.processed_through_seconds, 0.0);
}

}  // namespace
}  // namespace transcription::long_audio
