#include "meeting_notes/summarize_records.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/logging.h"

namespace meeting_notes::summarize {
namespace {

std::string words(int n, const char* word = "w") {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += word;
  }
  return out;
}

TEST(ClampWords, CutsAtTheLastSentenceEndOrMarksTheCut) {
  // 300 words without a sentence end in the first 250.
  EXPECT_EQ(clamp_words(words(300), 250), words(250) + "\u2026");
  // A "." on word 240 ends the text there.
  const std::string text = words(239) + " end. " + words(60);
  EXPECT_EQ(clamp_words(text, 250), words(239) + " end.");
  // Within the limit: white space collapses, nothing is cut.
  EXPECT_EQ(clamp_words("  one\t two\n\nthree  ", 3), "one two three");
  EXPECT_EQ(clamp_words("", 5), "");
}

TEST(SummaryErrors, NamesRoundTripAndUnknownTextIsProtocol) {
  for (auto e : {SummaryError::no_segments, SummaryError::unavailable, SummaryError::protocol, SummaryError::empty,
                 SummaryError::cancelled})
    EXPECT_EQ(error_from_text(error_name(e)), e);
  EXPECT_EQ(error_name(SummaryError::no_segments), "no_segments");
  EXPECT_EQ(error_from_text("the pipe broke"), SummaryError::protocol);
}

TEST(RejectionTally, CountsPerRunAndRestoresThePreviousTally) {
  base::logging::ScopedCapture capture;
  record_rejection("v1_empty");  // no run in progress: only logged
  EXPECT_TRUE(capture.contains("summary rejected: v1_empty"));

  auto outer_prev = install_tally();
  EXPECT_FALSE(outer_prev.has_value());
  record_rejection("v2_runaway");
  {
    auto inner_prev = install_tally();
    record_rejection("v3_ungrounded");
    record_rejection("v3_ungrounded");
    record_rejection("v1_empty");
    // Another thread's rejections never land in this thread's tally.
    std::thread([] { record_rejection("v7_script_drift"); }).join();
    const auto inner = take_tally(std::move(inner_prev));
    ASSERT_EQ(inner.size(), 2u);
    EXPECT_EQ(inner.begin()->first, "v1_empty");  // ordered by reason
    EXPECT_EQ(inner.at("v3_ungrounded"), 2u);
  }
  record_rejection("v2_runaway");
  const auto outer = take_tally(std::move(outer_prev));
  EXPECT_EQ(outer, (Tally{{"v2_runaway", 2}}));
  // Nothing installed any more: an empty tally comes out.
  EXPECT_TRUE(take_tally(std::nullopt).empty());
}

TEST(NotesIds, CountUpAtomically) {
  const auto a = next_id();
  const auto b = next_id();
  EXPECT_EQ(b, a + 1);
  EXPECT_GE(a, 1u);
}

}  // namespace
}  // namespace meeting_notes::summarize
