// Long files of real recorded speech through the built program as a user runs it: an
// empty data folder, no settings, no network, and the speech model installed with the
// program, whose decoder holds about 48 s of speech. The clips set-up fetches, one after
// another with a short pause, as files of 45 s to three minutes: every word is printed,
// about as well as the clips decoded one by one.
#include <gtest/gtest.h>

#include "audio/wav.h"
#include "tests/real_speech/long_takes.h"
#include "tests/real_speech/word_error_rate.h"
#include "tests/testkit/testkit.h"

namespace {

namespace fs = std::filesystem;

const fs::path kSpeech = fs::path(MURMEL_THIRD_PARTY_DIR) / "speech";

testkit::ProcessResult transcribe_file(const testkit::TempDir& home, const fs::path& wav) {
  const std::map<std::string, std::string> env{{"HOME", home.path().string()},
                                               {"XDG_DATA_HOME", (home / "xdg").string()},
                                               {"MURMEL_DATA_DIR", (home / "root").string()},
                                               {"MURMEL_LOG", "\x01"},
                                               {"http_proxy", "http://127.0.0.1:9"},
                                               {"https_proxy", "http://127.0.0.1:9"},
                                               // Engine threads that sleep while they wait:
                                               // spinning ones crawl on a busy machine.
                                               {"OMP_WAIT_POLICY", "passive"}};
  return testkit::run_process({MURMEL_EXE, "--transcribe-file", wav.string()}, env, 280);
}

TEST(LongTakeE2E, FilesUpToThreeMinutesOfRealSpeechPrintEveryWord) {
  auto clips = testkit::speech_test::speech_clips(kSpeech);
  ASSERT_TRUE(clips.has_value()) << clips.error();
  testkit::TempDir home;

  // The clips one by one: what the model does with speech it takes whole.
  testkit::speech_test::WerTally alone;
  for (const auto& c : *clips) {
    auto r = transcribe_file(home, c.wav);
    ASSERT_EQ(r.exit_code, 0) << c.wav << ": " << r.err;
    alone.add(c.reference, r.out);
  }
  std::printf("  clips one by one: word error rate %.1f %%\n", 100.0 * alone.rate());

  for (const double seconds : {45.0, 60.0, 120.0, 180.0}) {
    SCOPED_TRACE(seconds);
    auto take = testkit::speech_test::long_take(*clips, seconds);
    ASSERT_TRUE(take.has_value()) << take.error();
    const fs::path wav = home / fmt::format("take_{}.wav", static_cast<int>(seconds));
    ASSERT_TRUE(audio::record::write_wav_i16(wav, 16000, take->samples));
    auto r = transcribe_file(home, wav);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    testkit::speech_test::WerTally tally;
    tally.add(take->reference, r.out);
    std::printf("  %.0f s (%zu clips): word error rate %.1f %% (%zu of %zu words)\n", seconds, take->clips,
                100.0 * tally.rate(), tally.errors, tally.ref_words);
    // Seams cost a word now and then; a lost window would cost dozens.
    EXPECT_LE(tally.rate(), alone.rate() + 0.03) << r.out;
    EXPECT_EQ(r.err.find("transcribe failed"), std::string::npos) << r.err;
  }
  // The program carried its own model: nothing was fetched.
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(home / "root" / "models") || fs::is_empty(home / "root" / "models", ec));
}

}  // namespace
