#include "transcription/timed_transcript.h"

#include <gtest/gtest.h>

namespace transcription::asr_engine {
namespace {

TEST(TimedTranscriptJson, SpansWriteSecondsInKeyOrder) {
  EXPECT_EQ(nlohmann::ordered_json(TimedSpan{1.5, 3.25, "Hello there."}).dump(),
            R"({"startSeconds":1.5,"endSeconds":3.25,"text":"Hello there."})");
  const TimedTranscript t{"Hi.", {{0.0, 1.0, "Hi."}}, {}, TimedKind::Segment};
  EXPECT_EQ(nlohmann::ordered_json(t).dump(),
            R"({"text":"Hi.","kind":"segment","segments":[{"startSeconds":0.0,"endSeconds":1.0,"text":"Hi."}],"words":[]})");
}

TEST(TimedTranscriptJson, ReadsBackWhatItWrote) {
  const TimedTranscript t{"a b", {{0.5, 2.0, "a b"}}, {{0.5, 1.0, "a"}, {1.0, 2.0, "b"}}, TimedKind::Word};
  const auto parsed = nlohmann::json::parse(nlohmann::ordered_json(t).dump());
  EXPECT_EQ(timed_transcript_from_json(parsed).value(), t);
}

TEST(TimedTranscriptJson, RefusesWhatIsNotATimedResult) {
  EXPECT_EQ(timed_kind_from_json(nlohmann::json("segments")).error(),
            "unknown variant `segments`, expected one of `none`, `segment`, `word`, `token`");
  for (auto kind : {"none", "segment", "word", "token"}) EXPECT_TRUE(timed_kind_from_json(nlohmann::json(kind)));
  EXPECT_EQ(timed_span_from_json(nlohmann::json::array()).error(), "invalid type: sequence, expected struct TimedSpan");
  EXPECT_EQ(timed_span_from_json(nlohmann::json{{"startSeconds", 1}, {"text", "x"}}).error(),
            "missing field `endSeconds`");
  EXPECT_EQ(timed_span_from_json(nlohmann::json{{"startSeconds", "1"}, {"endSeconds", 2}, {"text", "x"}}).error(),
            "invalid type: string \"1\", expected f64");
  auto bad_kind = nlohmann::json{{"text", ""}, {"kind", "segments"}, {"segments", nlohmann::json::array()},
                                 {"words", nlohmann::json::array()}};
  EXPECT_FALSE(timed_transcript_from_json(bad_kind));
}

}  // namespace
}  // namespace transcription::asr_engine
