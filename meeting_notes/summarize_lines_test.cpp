#include "meeting_notes/summarize_lines.h"

#include <gtest/gtest.h>

#include "base/logging.h"
#include "meeting_notes/fake_summary_client.h"

namespace meeting_notes::summarize {
namespace {

using testing::segment;

std::vector<std::string> rendered(const std::vector<TranscriptLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.render());
  return out;
}

TEST(TranscriptLines, BlankSegmentsTakeNoNumber) {
  const TrackSpeakers one_sided;
  const auto lines = build_lines({segment("   "), segment("hello there", 1.5), segment(" bye\n", 3)}, one_sided);
  EXPECT_EQ(rendered(lines), (std::vector<std::string>{"seg_0001: hello there", "seg_0002: bye"}));
  EXPECT_EQ(lines[1].time, 3);
  EXPECT_EQ(TranscriptLine::make(12344, "x", 0).label, "seg_12345");
}

TEST(TranscriptLines, SpeakersAndWhiteSpace) {
  EXPECT_EQ(TranscriptLine::make(0, "a\tb  c", 0).with_speaker("  ").render(), "seg_0001: a b c");
  EXPECT_EQ(TranscriptLine::make(0, "hi", 0).with_speaker(std::nullopt).render(), "seg_0001: hi");
  EXPECT_EQ(TranscriptLine::make(1, "hi", 0).with_speaker("Call").render(), "seg_0002 (Call): hi");
}

TEST(TrackSpeakers, FarSideSpeechMakesAVirtualMeetingTwoSided) {
  const std::vector<storage::meetings::MeetingSegment> segments{segment("one"), segment("two", 1, 1),
                                                                segment("I will", 2, 0), segment("you will", 3, 1)};
  const auto two = TrackSpeakers::for_meeting(storage::meetings::MeetingKind::virtual_, segments);
  EXPECT_EQ(rendered(build_lines(segments, two))[2], "seg_0003 (You): I will");
  EXPECT_EQ(rendered(build_lines(segments, two))[3], "seg_0004 (Call): you will");

  // The far side said nothing: the microphone has no speaker.
  const std::vector<storage::meetings::MeetingSegment> silent_far{segment("mine"), segment(" \n", 1, 1)};
  const auto one = TrackSpeakers::for_meeting(storage::meetings::MeetingKind::virtual_, silent_far);
  EXPECT_FALSE(one.two_sided);
  EXPECT_EQ(rendered(build_lines(silent_far, one)), (std::vector<std::string>{"seg_0001: mine"}));
  // In person is always one-sided, yet the system track is still the call.
  const auto in_person = TrackSpeakers::for_meeting(storage::meetings::MeetingKind::in_person, segments);
  EXPECT_FALSE(in_person.two_sided);
  EXPECT_EQ(in_person.speaker_for(segment("x", 0, 1)), "Call");
}

TEST(TranscriptNames, CapitalisedWordsSeenTwiceAwayFromSentenceStarts) {
  const TrackSpeakers none;
  const auto lines = build_lines(
      {
          segment("Priya opened. Then we asked Priya's view and Sam agreed."),
          segment("Sam: send it to priya. Bob said hi to Ana."),
          segment("ask Sam and PRIYA and Ana"),
          segment("Bob starts here. Later Dan'll go, and Dan will too."),
      },
      none);
  // Priya counts once (her other mentions open a sentence or lack the capital), Sam and
  // Ana twice mid-sentence, Bob only opens sentences, Dan counts as "Dan'll" and "Dan".
  EXPECT_EQ(transcript_names(lines), (std::vector<std::string>{"Sam", "Ana", "Dan"}));
}

// Counts the words after the label, so a line of n words costs n + 1 tokens.
struct TextWords : testing::ScriptedClient {
  TextWords() {
    token_override = [](std::string_view text) -> std::uint64_t {
      const auto n = base::text::words(text).size();
      return n ? n - 1 : 0;
    };
  }
};

TranscriptLine line_costing(std::size_t index, std::size_t cost) {
  std::string text;
  for (std::size_t i = 0; i + 1 < cost; ++i) text += "w ";
  return TranscriptLine::make(index, text, 0);
}

std::vector<std::uint64_t> chunk_tokens(const std::vector<Chunk>& chunks) {
  std::vector<std::uint64_t> out;
  for (const auto& c : chunks) out.push_back(c.tokens);
  return out;
}

TEST(PlanChunks, PacksLinesWithinTheBudget) {
  TextWords counter;
  auto chunks = plan_chunks({line_costing(0, 700), line_costing(1, 700), line_costing(2, 1)}, 1400, counter);
  ASSERT_TRUE(chunks);
  EXPECT_EQ(chunk_tokens(*chunks), (std::vector<std::uint64_t>{1400, 1}));
  EXPECT_EQ((*chunks)[1].labels(), (std::vector<std::string>{"seg_0003"}));

  chunks = plan_chunks({line_costing(0, 700), line_costing(1, 701)}, 1400, counter);
  ASSERT_TRUE(chunks);
  EXPECT_EQ(chunk_tokens(*chunks), (std::vector<std::uint64_t>{700, 701}));

  // A budget below 32 is 32.
  chunks = plan_chunks({line_costing(0, 20), line_costing(1, 12)}, 5, counter);
  ASSERT_TRUE(chunks);
  EXPECT_EQ(chunk_tokens(*chunks), (std::vector<std::uint64_t>{32}));
}

TEST(PlanChunks, CutsALineThatAloneExceedsTheBudget) {
  TextWords counter;
  base::logging::ScopedCapture capture;
  auto chunks = plan_chunks({line_costing(0, 3000)}, 1400, counter);
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->size(), 1u);
  const auto& chunk = chunks->front();
  EXPECT_TRUE(chunk.cut);
  EXPECT_LE(chunk.tokens, 1400u);
  EXPECT_TRUE(chunk.lines[0].text.ends_with(" [truncated]"));
  EXPECT_TRUE(chunk.lines[0].text.starts_with("w w"));  // the label prefix is not repeated
  EXPECT_TRUE(chunk.text().starts_with("seg_0001: w"));
  EXPECT_EQ(capture.count("summary: one transcript line exceeded a whole MAP pass and was truncated"), 1);
}

TEST(PlanChunks, FailuresComeFromTheCounter) {
  TextWords counter;
  EXPECT_EQ(plan_chunks({}, 1400, counter).error(), SummaryError::no_segments);
  counter.cancel = true;
  EXPECT_EQ(plan_chunks({line_costing(0, 5)}, 1400, counter).error(), SummaryError::cancelled);
  counter.cancel = false;
  counter.count_failure = "sidecar gone";
  EXPECT_EQ(plan_chunks({line_costing(0, 5)}, 1400, counter).error(), SummaryError::protocol);
}

}  // namespace
}  // namespace meeting_notes::summarize
