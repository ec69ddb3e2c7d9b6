// The published Moonshine tiny model as the program loads it, wrapped in the decoding by
// stretches of speech, on passes that open with seconds of silence. Alone, the model
// writes nothing for such a pass; a take decoded before the voice detector has loaded is
// not trimmed to its speech, so it came back without its first sentence or empty.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "audio/wav.h"
#include "tests/real_speech/word_error_rate.h"
#include "transcription/asr_engine.h"
#include "transcription/pause_split.h"

namespace {

namespace fs = std::filesystem;

const fs::path kThirdParty = MURMEL_THIRD_PARTY_DIR;
const fs::path kModel = kThirdParty / "moonshine" / "moonshine-tiny.gguf";
const fs::path kJfk = kThirdParty / "speech" / "jfk.wav";

std::vector<float> silence(double seconds) { return std::vector<float>(static_cast<std::size_t>(seconds * 16000), 0.0f); }

TEST(PauseSplitRealSpeech, APassOpenedBySecondsOfSilenceGivesEveryWordWithoutTheVoiceDetector) {
  ASSERT_TRUE(fs::exists(kModel) && fs::exists(kJfk)) << "run scripts/deps.sh: the model or the recording is missing";
  auto jfk = audio::record::read_wav_16k_mono(kJfk);
  ASSERT_TRUE(jfk.has_value()) << jfk.error();
  // No detector: loudness finds the speech, as before the warm detector has loaded.
  auto engine = transcription::pause_splitting(transcription::asr_engine::loader(), nullptr)(kModel);
  ASSERT_TRUE(engine.has_value()) << engine.error();
  // The recording's first word is 0.3 s in; a second more of silence already emptied it.
  for (const double lead : {0.0, 1.0, 1.4, 3.0}) {
    SCOPED_TRACE(lead);
    auto pcm = silence(lead);
    pcm.insert(pcm.end(), jfk->begin(), jfk->end());
    const auto tail = silence(0.6);
    pcm.insert(pcm.end(), tail.begin(), tail.end());
    auto text = (*engine)->transcribe(pcm, std::nullopt, std::nullopt);
    ASSERT_TRUE(text.has_value()) << text.error();
    testkit::speech_test::WerTally tally;
    tally.add(testkit::speech_test::kJfkSentence, *text);
    EXPECT_LE(tally.rate(), 0.1) << *text;
    // Its first sentence alone, as a piece cut in a pause gives it.
    const std::vector<float> head(pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>((lead + 2.6) * 16000));
    auto first = (*engine)->transcribe(head, std::nullopt, std::nullopt);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(testkit::speech_test::normalise(*first), "and so my fellow americans") << *first;
  }
}

}  // namespace
