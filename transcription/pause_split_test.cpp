#include "transcription/pause_split.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace transcription {
namespace {

constexpr double kRate = 16000.0;

std::size_t at(double seconds) { return static_cast<std::size_t>(std::llround(seconds * kRate)); }

TEST(SpeechStretches, PassesAreSplitOnlyInLongPauses) {
  const struct {
    const char* name;
    SpeechSpans spans;
    double seconds;
    std::vector<Stretch> want;
  } cases[] = {
      {"no speech found: whole", {}, 20, {{0, at(20)}}},
      {"short pauses only: whole", {{0.2, 5}, {6, 10}, {11.4, 19.5}}, 20, {{0, at(20)}}},
      {"one long pause: two stretches with margins",
       {{0.2, 5}, {12, 19.5}},
       20,
       {{0, at(5.4)}, {at(11.6), at(19.9)}}},
      {"silence before the first word", {{9, 14}}, 15, {{at(8.6), at(14.4)}}},
      {"silence after the last word", {{0.5, 4}}, 15, {{at(0.1), at(4.4)}}},
      {"spans out of order and past the end", {{12, 30}, {0.3, 5}}, 20, {{0, at(5.4)}, {at(11.6), at(20)}}},
      {"margins of two stretches never overlap", {{1, 3}, {4.5, 6}}, 8, {{at(0.6), at(3.4)}, {at(4.1), at(6.4)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(speech_stretches(c.spans, at(c.seconds), kRate), c.want);
  }
}

// A pass's text as one word placed at 0.1 s of the pass.
std::expected<asr_engine::TimedTranscript, std::string> placed(std::expected<std::string, std::string> text) {
  if (!text) return std::unexpected(text.error());
  asr_engine::TimedTranscript t;
  t.text = *text;
  t.kind = asr_engine::TimedKind::Word;
  t.words.push_back({0.1, 0.5, *text});
  return t;
}

// An engine whose timed pass is its text placed at 0.1 s.
class TextEngine : public Transcriber {
 public:
  std::expected<asr_engine::TimedTranscript, std::string> transcribe_timed(
      std::span<const float> samples, const std::optional<std::string>& language,
      const std::optional<std::string>& prompt) override {
    return placed(transcribe(samples, language, prompt));
  }
  CancelHandle cancel_handle() override { return [] {}; }
  void reset_cancel() override {}
  std::optional<languages::LanguageSupport> language_support() override { return std::nullopt; }
  std::optional<std::string> last_detected_language() override { return std::nullopt; }
};

// An engine that answers each pass with the second its audio starts at, as a word, and
// places it in time.
class SecondsEngine final : public TextEngine {
 public:
  std::vector<std::size_t> passes;
  std::expected<std::string, std::string> transcribe(std::span<const float> samples,
                                                     const std::optional<std::string>&,
                                                     const std::optional<std::string>&) override {
    passes.push_back(samples.size());
    if (fail_after && passes.size() > *fail_after) return std::unexpected(std::string("output truncated"));
    return " s" + std::to_string(static_cast<int>(samples.front())) + " ";
  }
  std::optional<std::size_t> fail_after;
};

class ScriptedSpeech final : public audio::vad::ZuzezActivity {
 public:
  explicit ScriptedSpeech(SpeechSpans spans) : spans_(std::move(spans)) {}
  std::expected<std::vector<std::pair<double, double>>, std::string> voiced_spans(std::span<const float>) override {
    return spans_;
  }

 private:
  SpeechSpans spans_;
};

// Samples whose value is the second they lie in, so each pass says where it began.
std::vector<float> seconds_ramp(double seconds) {
  std::vector<float> s(at(seconds));
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(i / at(1));
  return s;
}

TEST(PauseSplitting, EachStretchIsDecodedAndTheTextsJoinedInOrderWithTheirTimes) {
  auto engine = std::make_unique<SecondsEngine>();
  auto* seen = engine.get();
  auto speech = std::make_shared<ScriptedSpeech>(SpeechSpans{{0.5, 4}, {10.5, 14}, {30, 33}});
  auto split = split_at_pauses(std::move(engine), [speech] { return speech; });
  const auto samples = seconds_ramp(34);

  auto text = split->transcribe(samples, std::nullopt, std::nullopt);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, "s0 s10 s29");
  EXPECT_EQ(seen->passes.size(), 3u);

  auto timed = split->transcribe_timed(samples, std::nullopt, std::nullopt);
  ASSERT_TRUE(timed.has_value()) << timed.error();
  EXPECT_EQ(timed->text, "s0 s10 s29");
  EXPECT_EQ(timed->kind, asr_engine::TimedKind::Word);
  ASSERT_EQ(timed->words.size(), 3u);
  EXPECT_NEAR(timed->words[1].start_seconds, 10.1 + 0.1, 1e-6);  // the stretch starts 0.4 s before 10.5 s
  EXPECT_NEAR(timed->words[2].start_seconds, 29.6 + 0.1, 1e-6);
}

TEST(PauseSplitting, APassWithoutLongPausesOrWithoutAnyDetectorGoesWhole) {
  for (const bool with_detector : {true, false}) {
    SCOPED_TRACE(with_detector);
    auto engine = std::make_unique<SecondsEngine>();
    auto* seen = engine.get();
    auto speech = std::make_shared<ScriptedSpeech>(SpeechSpans{{0.1, 9.9}});
    PauseDetector detector;
    if (with_detector) detector = [speech] { return speech; };
    auto split = split_at_pauses(std::move(engine), detector);
    // Without a detector, loudness finds a steady tone one run of sound.
    std::vector<float> samples(at(10));
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(0.08f * static_cast<float>(i));
    ASSERT_TRUE(split->transcribe(samples, std::nullopt, std::nullopt).has_value());
    EXPECT_EQ(seen->passes, std::vector<std::size_t>{samples.size()});
  }
}

// The speech model writes nothing for a pass opened by more than about a second of
// silence: such a pass, short ones included, goes from its first speech less the margin.
TEST(PauseSplitting, APassOpenedByASilenceGoesFromItsFirstSpeechAndKeepsItsTimes) {
  const struct {
    const char* name;
    double seconds;
    SpeechSpans spans;
    std::size_t pass;  // samples the model was given
    double word_at;    // where the pass's word is placed
  } cases[] = {
      {"a lead-in shorter than a long pause", 10, {{1.2, 9.5}}, at(10) - at(0.8), 0.8 + 0.1},
      {"a short lead-in stays", 10, {{0.6, 9.5}}, at(10), 0.1},
      {"a two-second pass", 2, {{1.7, 1.95}}, at(2) - at(1.3), 1.3 + 0.1},
      {"no speech found", 10, {}, at(10), 0.1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = std::make_unique<SecondsEngine>();
    auto* seen = engine.get();
    auto speech = std::make_shared<ScriptedSpeech>(c.spans);
    auto split = split_at_pauses(std::move(engine), [speech] { return speech; });
    auto timed = split->transcribe_timed(seconds_ramp(c.seconds), std::nullopt, std::nullopt);
    ASSERT_TRUE(timed.has_value()) << timed.error();
    EXPECT_EQ(seen->passes, std::vector<std::size_t>{c.pass});
    ASSERT_EQ(timed->words.size(), 1u);
    EXPECT_NEAR(timed->words[0].start_seconds, c.word_at, 1e-6);
  }
}

TEST(PauseSplitting, AStretchThatFailsFailsThePassSoTheCallerCanSplitOrReport) {
  auto engine = std::make_unique<SecondsEngine>();
  engine->fail_after = 1;
  auto speech = std::make_shared<ScriptedSpeech>(SpeechSpans{{0.5, 4}, {10.5, 14}});
  auto split = split_at_pauses(std::move(engine), [speech] { return speech; });
  auto text = split->transcribe(seconds_ramp(15), std::nullopt, std::nullopt);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), "output truncated");
}


// An engine that writes `per_second` words for each second of its pass ("sN" for
// second N, as the samples of `seconds_ramp` say) and, as the speech model does, ends
// its text at a breath: a second in `breaths` other than the one the pass opens in.
class BreathEngine final : public TextEngine {
 public:
  std::set<int> breaths;
  int per_second = 3;
  std::optional<std::size_t> fail_on_pass;  // 1-based
  std::vector<std::size_t> passes;
  std::expected<std::string, std::string> transcribe(std::span<const float> samples,
                                                     const std::optional<std::string>&,
                                                     const std::optional<std::string>&) override {
    passes.push_back(samples.size());
    if (fail_on_pass && passes.size() == *fail_on_pass) return std::unexpected(std::string("decode failed"));
    const int opens = static_cast<int>(samples.front());
    std::string text;
    for (std::size_t i = 0; i < samples.size(); i += at(1)) {
      const int second = static_cast<int>(samples[i]);
      if (second != opens && breaths.contains(second)) break;
      for (int k = 0; k < per_second; ++k) text += (text.empty() ? "s" : " s") + std::to_string(second);
    }
    return text;
  }
};

std::string words_of_seconds(int from, int to, int per_second) {
  std::string text;
  for (int second = from; second < to; ++second)
    for (int k = 0; k < per_second; ++k) text += (text.empty() ? "s" : " s") + std::to_string(second);
  return text;
}

// Twenty seconds of speech with a breath of 0.6 s at 10 s: too short a pause to split
// the pass in, long enough for the model to end its text at.
TEST(PauseSplitting, APassWhoseTextEndsAtABreathIsDecodedAgainInHalves) {
  const struct {
    const char* name;
    std::set<int> breaths;
    int per_second;
    std::optional<std::size_t> fail_on_pass;
    std::string want;
    std::size_t passes;
  } cases[] = {
      {"text ends at the breath: the halves keep the rest", {10}, 3, {}, words_of_seconds(0, 20, 3), 3},
      {"text whole: one pass", {}, 3, {}, words_of_seconds(0, 20, 3), 1},
      {"slow speech whose halves add nothing: the first text stands", {}, 1, {}, words_of_seconds(0, 20, 1), 3},
      {"a half that fails: the first text stands", {10}, 3, 3, words_of_seconds(0, 10, 3), 3},
  };
  auto speech = std::make_shared<ScriptedSpeech>(SpeechSpans{{0.2, 9.7}, {10.3, 19.8}});
  const auto samples = seconds_ramp(20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = std::make_unique<BreathEngine>();
    auto* seen = engine.get();
    engine->breaths = c.breaths;
    engine->per_second = c.per_second;
    engine->fail_on_pass = c.fail_on_pass;
    auto split = split_at_pauses(std::move(engine), [speech] { return speech; });
    auto text = split->transcribe(samples, std::nullopt, std::nullopt);
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, c.want);
    EXPECT_EQ(seen->passes.size(), c.passes);
  }
}

TEST(PauseSplitting, HalvesDecodedAgainKeepTheirPlaceInTime) {
  auto engine = std::make_unique<BreathEngine>();
  engine->breaths = {10};
  auto speech = std::make_shared<ScriptedSpeech>(SpeechSpans{{0.2, 9.7}, {10.3, 19.8}});
  auto split = split_at_pauses(std::move(engine), [speech] { return speech; });
  auto timed = split->transcribe_timed(seconds_ramp(20), std::nullopt, std::nullopt);
  ASSERT_TRUE(timed.has_value()) << timed.error();
  EXPECT_EQ(timed->text, words_of_seconds(0, 20, 3));
  ASSERT_EQ(timed->words.size(), 2u);
  EXPECT_NEAR(timed->words[0].start_seconds, 0.1, 1e-6);
  EXPECT_NEAR(timed->words[1].start_seconds, 10.0 + 0.1, 1e-6);  // the cut in the middle of the breath
}

TEST(PauseSplitting, ATextEndedEarlyIsCutInTheLongestPauseThatLeavesBothHalvesEnough) {
  const struct {
    const char* name;
    SpeechSpans spans;
    double begin, end;
    std::optional<double> want;
  } cases[] = {
      {"the longest pause", {{0, 5}, {5.6, 10}, {11, 16}, {16.7, 20}}, 0, 20, 10.5},
      {"pauses shorter than half a second", {{0, 5}, {5.3, 10}, {10.4, 20}}, 0, 20, std::nullopt},
      {"a pause too near an end", {{0, 18}, {19, 20}}, 0, 20, std::nullopt},
      {"spans outside the piece do not count", {{0, 5}, {7, 12}, {12.6, 20}}, 6, 20, 12.3},
      {"no speech", {}, 0, 20, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cut = recheck_cut(c.spans, c.begin, c.end);
    ASSERT_EQ(cut.has_value(), c.want.has_value());
    if (cut) {
      EXPECT_NEAR(*cut, *c.want, 1e-9);
    }
  }
}

}  // namespace
}  // namespace transcription
