// Long files of real recorded speech through the built program as a user runs it: an
// empty data folder, no settings, no network, and the speech model installed with the
// program, whose decoder holds about 48 s of speech. The clips set-up fetches, one after
// another with a short pause, as files of 45 s to three minutes: every word is printed,
// about as well as the clips decoded one by one.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "audio/wav.h"
#include "tests/real_speech/long_takes.h"
#include "tests/real_speech/word_error_rate.h"
#include "tests/testkit/testkit.h"

namespace {

namespace fs = std::filesystem;

const fs::path kSpeech = fs::path(MURMEL_THIRD_PARTY_DIR) / "speech";

// As a user runs it, on the data folder `home / data`, with no network.
std::map<std::string, std::string> user_env(const testkit::TempDir& home, const std::string& data) {
  return {{"HOME", home.path().string()},
          {"XDG_DATA_HOME", (home / "xdg").string()},
          {"MURMEL_DATA_DIR", (home / data).string()},
          {"MURMEL_LOG", "\x01"},
          {"http_proxy", "http://127.0.0.1:9"},
          {"https_proxy", "http://127.0.0.1:9"},
          // Engine threads that sleep while they wait: spinning ones crawl on a busy machine.
          {"OMP_WAIT_POLICY", "passive"}};
}

testkit::ProcessResult transcribe_file(const testkit::TempDir& home, const fs::path& wav, bool timed = false) {
  std::vector<std::string> argv{MURMEL_EXE, "--transcribe-file", wav.string()};
  if (timed) argv.push_back("--timed");
  return testkit::run_process(argv, user_env(home, "root"), 590 * testkit::kBuildSlowdown);
}

// The clips one by one: what the model does with speech it takes whole.
double alone_rate(const testkit::TempDir& home, const std::vector<testkit::speech_test::SpeechClip>& clips) {
  testkit::speech_test::WerTally alone;
  for (const auto& c : clips) {
    auto r = transcribe_file(home, c.wav);
    EXPECT_EQ(r.exit_code, 0) << c.wav << ": " << r.err;
    alone.add(c.reference, r.out);
  }
  std::printf("  clips one by one: word error rate %.1f %%\n", 100.0 * alone.rate());
  return alone.rate();
}

// `take` through --transcribe-file and --transcribe-file --timed: every word, both
// times the same words (the second only with `timed_too`), exit 0. Gives the plain
// transcript.
std::string expect_every_word(const testkit::TempDir& home, const testkit::speech_test::LongTake& take,
                              const std::string& name, double alone, bool timed_too = true) {
  const fs::path wav = home / (name + ".wav");
  EXPECT_TRUE(audio::record::write_wav_i16(wav, 16000, take.samples));
  auto plain = transcribe_file(home, wav);
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  testkit::speech_test::WerTally tally;
  tally.add(take.reference, plain.out);
  std::printf("  %s (%.0f s): word error rate %.1f %% (%zu of %zu words)\n", name.c_str(),
              static_cast<double>(take.samples.size()) / 16000.0, 100.0 * tally.rate(), tally.errors,
              tally.ref_words);
  EXPECT_LE(tally.rate(), alone + 0.03) << plain.out;
  EXPECT_EQ(plain.err.find("did not decode"), std::string::npos) << plain.err;

  if (!timed_too) return plain.out;
  auto timed = transcribe_file(home, wav, true);
  EXPECT_EQ(timed.exit_code, 0) << timed.err;
  const auto json = nlohmann::json::parse(timed.out, nullptr, false);
  EXPECT_TRUE(json.is_object() && json.contains("text")) << timed.out;
  if (json.is_object() && json.contains("text"))
    EXPECT_EQ(testkit::speech_test::words(json["text"].get<std::string>()), testkit::speech_test::words(plain.out));
  return plain.out;
}

std::size_t count_of(const std::string& text, std::string_view phrase) {
  const auto norm = testkit::speech_test::normalise(text);
  std::size_t n = 0;
  for (auto at = norm.find(phrase); at != std::string::npos; at = norm.find(phrase, at + 1)) ++n;
  return n;
}

TEST(LongTakeE2E, FilesUpToThreeMinutesOfRealSpeechPrintEveryWord) {
  auto clips = testkit::speech_test::speech_clips(kSpeech);
  ASSERT_TRUE(clips.has_value()) << clips.error();
  testkit::TempDir home;

  const double alone = alone_rate(home, *clips);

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
    EXPECT_LE(tally.rate(), alone + 0.03) << r.out;
    EXPECT_EQ(r.err.find("transcribe failed"), std::string::npos) << r.err;
  }
  // The program carried its own model: nothing was fetched.
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(home / "root" / "models") || fs::is_empty(home / "root" / "models", ec));
}

// Speech as people pause in it: pauses of one second to a minute between sentences,
// silence before the first word, a sentence said three times over. A model handed a
// pass with seconds of silence in it stops writing at the silence; every sentence must
// still be printed, each as often as it was said.
TEST(LongTakeE2E, SpeechWithPausesOfAnyLengthPrintsEveryWord) {
  auto clips = testkit::speech_test::speech_clips(kSpeech);
  ASSERT_TRUE(clips.has_value()) << clips.error();
  testkit::TempDir home;
  const double alone = alone_rate(home, *clips);

  for (const auto& c : testkit::speech_test::kPausedCases) {
    SCOPED_TRACE(c.name);
    auto take = testkit::speech_test::paused_take(*clips, c.seconds, c.pauses);
    ASSERT_TRUE(take.has_value()) << take.error();
    expect_every_word(home, *take, c.name, alone);
  }

  // The same sentence three times, with a pause to think after each: three copies.
  const std::vector<testkit::speech_test::SpeechClip> jfk{clips->front()};
  for (const double pause : {0.8, 4.0}) {
    SCOPED_TRACE(pause);
    auto said_thrice = testkit::speech_test::paused_take(jfk, 1.0, {{pause}, 0.0, 3});
    ASSERT_TRUE(said_thrice.has_value()) << said_thrice.error();
    const auto out = expect_every_word(home, *said_thrice, fmt::format("said_thrice_{}", pause), alone);
    EXPECT_EQ(count_of(out, "ask not what your country"), 3u) << out;
  }
}

// Recordings of ten minutes and an hour, sentences with pauses of one to twelve seconds
// between them: every word, read a part at a time.
TEST(LongTakeE2E, FilesOfTenAndSixtyMinutesWithPausesPrintEveryWord) {
  auto clips = testkit::speech_test::speech_clips(kSpeech);
  ASSERT_TRUE(clips.has_value()) << clips.error();
  testkit::TempDir home;
  const double alone = alone_rate(home, *clips);
  for (const double minutes : {10.0, 60.0}) {
    SCOPED_TRACE(minutes);
    // Under the sanitizers the hour would take the best part of an afternoon; its road is
    // the ten minutes', a part at a time, and the plain build reads it whole.
    if (minutes == 60.0 && testkit::kBuildSlowdown > 1.0) {
      std::printf("  the hour-long file is left to the plain build (this build is %gx slower)\n",
                  testkit::kBuildSlowdown);
      break;
    }
    auto take = testkit::speech_test::paused_take(*clips, minutes * 60.0, testkit::speech_test::kLongFilePauses);
    ASSERT_TRUE(take.has_value()) << take.error();
    // The hour is read once: its timed form is the ten minutes' road, a part at a time.
    expect_every_word(home, *take, fmt::format("file_{}_minutes", static_cast<int>(minutes)), alone, minutes < 60.0);
  }
}

// A meeting of ten minutes in which the microphone's speaker is silent for minutes at a
// time while the other side talks on: every word of both sides is in the transcript.
TEST(LongTakeE2E, AMeetingWithMinutesOfSilenceOnOneSideKeepsBothSidesWords) {
  auto clips = testkit::speech_test::speech_clips(kSpeech);
  ASSERT_TRUE(clips.has_value()) << clips.error();
  testkit::TempDir home;
  const double alone = alone_rate(home, *clips);
  // The microphone: a sentence, then minutes of room; the system audio: the other clips
  // with the pauses of a conversation.
  const std::vector<testkit::speech_test::SpeechClip> mic_clips(clips->begin(), clips->begin() + 3);
  const std::vector<testkit::speech_test::SpeechClip> sys_clips(clips->begin() + 3, clips->end());
  auto mic = testkit::speech_test::paused_take(mic_clips, 540.0, {{150.0, 200.0, 170.0}, 20.0});
  auto sys = testkit::speech_test::paused_take(sys_clips, 600.0, {{1.5, 6.0, 3.0, 12.0}});
  ASSERT_TRUE(mic.has_value() && sys.has_value());
  mic->samples.resize(sys->samples.size(), 0.0f);
  const fs::path mic_wav = home / "mic.wav", sys_wav = home / "sys.wav";
  ASSERT_TRUE(audio::record::write_wav_i16(mic_wav, 16000, mic->samples));
  ASSERT_TRUE(audio::record::write_wav_i16(sys_wav, 16000, sys->samples));

  auto r = testkit::run_process({MURMEL_EXE, "--transcribe-meeting", mic_wav.string(), "--sys", sys_wav.string(),
                                 "--title", "Long silences", "--smoke"},
                                user_env(home, "meeting"), 590 * testkit::kBuildSlowdown);
  ASSERT_EQ(r.exit_code, 0) << r.err;

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((home / "meeting" / "tamrel_zuzez.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  std::string heard[2];
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT track, text FROM meeting_segments WHERE suppressed_as_echo = 0 "
                               "ORDER BY start_seconds",
                               -1, &st, nullptr),
            SQLITE_OK);
  while (sqlite3_step(st) == SQLITE_ROW) {
    const int track = sqlite3_column_int(st, 0);
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    if ((track == 0 || track == 1) && text) heard[track] += std::string(" ") + text;
  }
  sqlite3_finalize(st);
  sqlite3_close(db);

  const std::pair<const testkit::speech_test::LongTake*, const char*> sides[] = {{&*mic, "microphone"},
                                                                                 {&*sys, "system audio"}};
  for (int track : {0, 1}) {
    SCOPED_TRACE(sides[track].second);
    testkit::speech_test::WerTally tally;
    tally.add(sides[track].first->reference, heard[track]);
    std::printf("  meeting, %s: word error rate %.1f %% (%zu of %zu words)\n", sides[track].second,
                100.0 * tally.rate(), tally.errors, tally.ref_words);
    EXPECT_LE(tally.rate(), alone + 0.03) << heard[track];
  }
}

}  // namespace
