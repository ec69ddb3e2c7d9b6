#include "dictation/retry_take.h"

#include <gtest/gtest.h>

#include "audio/wav.h"
#include "dictation/launch_recovery.h"
#include "dictation/take_rig.h"
#include "storage/failed_takes.h"

namespace dictation::take {
namespace {

namespace fs = std::filesystem;
using testing::TakeRig;
using testing::tone;
using transcription::FakeReply;

// A kept take on disk: its clip in the recovery folder and its row, with the text an
// interrupted decode saved up to `resume` when given.
storage::db::FailedDictation kept_take(TakeRig& rig, std::size_t samples,
                                       std::optional<std::string> take_id = std::nullopt,
                                       std::optional<std::pair<std::string, std::int64_t>> saved = std::nullopt) {
  const auto clip = rig.env->paths.recovery / (take_id.value_or("plain") + ".wav");
  EXPECT_TRUE(audio::record::write_wav_i16(clip, 16000, tone(samples)));
  if (saved) {
    EXPECT_TRUE(storage::db::record_take_chunk(*rig.db, *take_id, 0, saved->first, saved->second));
  }
  auto row = storage::db::record_failed_dictation_for_take(*rig.db, clip, kRecoveredMidTranscription, std::nullopt,
                                                           take_id, static_cast<double>(samples) / 16000.0);
  EXPECT_TRUE(row.has_value());
  return row.value_or(storage::db::FailedDictation{});
}

std::optional<storage::db::FailedDictation> stored(TakeRig& rig, const std::string& id) {
  return storage::db::get_failed_dictation(*rig.db, id).value();
}

// The decode resumes where the interrupted one stopped; the saved words lead the entry.
TEST(RetryTakeTest, ResumesAfterTheSavedWindowsAndConvertsTheTake) {
  TakeRig rig;
  auto row = kept_take(rig, 480'000, "t1", std::pair{std::string("alpha beta gamma"), 160'000});
  rig.script->push(FakeReply::ok("delta epsilon"));
  // An earlier cancel's mark must not stop a retry the user asked for afterwards.
  rig.manager->cancel_in_flight_for_user();

  auto entry = retry_failed_dictation(rig.app(), rig.state, row.id, false, false);
  ASSERT_TRUE(entry.has_value()) << entry.error();
  ASSERT_EQ(rig.script->calls(), 1u);
  EXPECT_EQ(rig.script->call_log()[0].samples, 320'000u);
  EXPECT_EQ(entry->raw_text, "alpha beta gamma delta epsilon");
  EXPECT_FALSE(stored(rig, row.id));
  EXPECT_FALSE(fs::exists(row.wav_path));
  EXPECT_EQ(storage::db::take_resume_sample(*rig.db, "t1").value(), 0);
  EXPECT_EQ(rig.delivery->delivered(), std::vector<std::string>{entry->text});
  EXPECT_EQ(rig.delivery->auto_pastes, std::vector<bool>{false});
  ASSERT_EQ(rig.events->named("transcript").size(), 1u);
  EXPECT_EQ(rig.events->named("transcript")[0].at("id"), entry->id);
}

// A minute and a half kept after its decode failed, retried with a model whose decoder
// cuts off anything over 20 s: every window it cuts off is split, and the retry gives
// every word. The clip says its own time (a thousandth of the second in each sample), so
// the engine can tell which seconds it heard.
TEST(RetryTakeTest, ALongFailedTakeIsRetriedWholeWhenTheEngineCutsOffLongPasses) {
  TakeRig rig;
  constexpr std::size_t kSeconds = 90;
  std::vector<float> said(kSeconds * 16000);
  for (std::size_t i = 0; i < said.size(); ++i) said[i] = static_cast<float>(i) / 16000.0f / 1000.0f;
  const auto clip = rig.env->paths.recovery / "long.wav";
  ASSERT_TRUE(audio::record::write_wav_i16(clip, 16000, said));
  auto row = storage::db::record_failed_dictation_for_take(*rig.db, clip, "transcription failed: output truncated",
                                                           std::nullopt, std::nullopt, static_cast<double>(kSeconds));
  ASSERT_TRUE(row.has_value());
  rig.script->set_max_audio_seconds(48.5);
  rig.script->set_responder([](const transcription::FakeCall&, std::span<const float> samples) {
    if (samples.size() > 20 * 16000)
      return FakeReply::error("transcription failed: output truncated before end-of-stream (status 18)");
    transcription::asr_engine::TimedTranscript t;
    t.kind = transcription::asr_engine::TimedKind::Word;
    const double start = samples.front() * 1000.0;
    const double end = start + static_cast<double>(samples.size()) / 16000.0;
    for (double s = std::ceil(start - 0.01); s + 0.25 <= end; s += 1.0) {  // heard: its middle is in
      t.words.push_back({s - start, s - start + 0.5, fmt::format("w{}", static_cast<int>(s))});
      t.text += (t.text.empty() ? "" : " ") + t.words.back().text;
    }
    return FakeReply::ok_timed(std::move(t));
  });

  auto entry = retry_failed_dictation(rig.app(), rig.state, row->id, false, false);
  ASSERT_TRUE(entry.has_value()) << entry.error();
  std::string every_word;
  for (std::size_t s = 0; s < kSeconds; ++s) every_word += fmt::format("{}w{}", s ? " " : "", s);
  EXPECT_EQ(entry->raw_text, every_word);
  std::size_t cut_off = 0;
  for (const auto& c : rig.script->call_log()) cut_off += c.samples > 20 * 16000;
  EXPECT_GE(cut_off, 2u);  // windows of up to 37 s of a 48.5 s model came back cut off
  EXPECT_FALSE(stored(rig, row->id));
}

TEST(RetryTakeTest, ResumePointPastTheClipConvertsTheSavedTextAlone) {
  TakeRig rig;
  auto row = kept_take(rig, 16'000, "t2", std::pair{std::string("saved words only"), 500'000});
  auto entry = retry_failed_dictation(rig.app(), rig.state, row.id, false, false);
  ASSERT_TRUE(entry.has_value()) << entry.error();
  EXPECT_EQ(rig.script->calls(), 0u);
  EXPECT_EQ(entry->backend, "recovered");
  EXPECT_EQ(entry->raw_text, "saved words only");
}

// A worse attempt never loses what was saved: the clip and the row stay, and the row
// remembers why and the better text.
TEST(RetryTakeTest, FewerWordsKeepTheClipAndTheSavedText) {
  TakeRig rig;
  auto row = kept_take(rig, 16'000);
  ASSERT_TRUE(storage::db::note_failed_retry(*rig.db, row.id, "earlier", std::string("one two three four five")));
  rig.script->push(FakeReply::ok("six seven eight"));
  auto answer = retry_failed_dictation(rig.app(), rig.state, row.id, false, false);
  const std::string message =
      "This try got fewer words than before (3 vs 5). Nothing was deleted — keep what was transcribed, or discard the "
      "take.";
  EXPECT_EQ(answer, std::unexpected(message));
  auto after = stored(rig, row.id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->error, message);
  EXPECT_EQ(after->attempt_text, "one two three four five");
  EXPECT_TRUE(fs::exists(row.wav_path));
  EXPECT_TRUE(rig.events->named("transcript").empty());
}

TEST(RetryTakeTest, JudgesWorseAttempts) {
  struct Case {
    std::string name;
    std::string final_text;
    bool repetition;
    std::uint64_t failed, windows;
    std::optional<std::string> saved;
    std::optional<std::string> message;  // none: a good attempt
    std::optional<std::string> attempt;
  };
  const std::vector<Case> cases = {
      {"good", "one two three", false, 0, 1, std::string("one two"), std::nullopt, std::nullopt},
      {"one of four sections failed", "one two three", false, 1, 4, std::string("one two"),
       "Part of this take didn't transcribe (1 of 4 sections failed). The audio is kept — try again, or keep what was "
       "transcribed.",
       "one two three"},
      {"repeated", "one", true, 0, 1, std::nullopt,
       "Part of this take repeated itself and could not be transcribed. Nothing was deleted — keep what was "
       "transcribed, or discard the take.",
       "one"},
      {"fewer, unrelated", "x y", false, 0, 1, std::string("a b c"),
       "This try got fewer words than before (2 vs 3). Nothing was deleted — keep what was transcribed, or discard the "
       "take.",
       "a b c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto worse = judge_attempt(c.final_text, c.repetition, c.failed, c.windows, c.saved, std::nullopt);
    ASSERT_EQ(worse.has_value(), c.message.has_value());
    if (!worse) continue;
    EXPECT_EQ(worse->message, *c.message);
    EXPECT_EQ(worse->attempt_text, c.attempt);
  }
}

TEST(RetryTakeTest, RefusalsLeaveTheRowAsItWas) {
  TakeRig rig;
  auto row = kept_take(rig, 16'000, "t3", std::pair{std::string("kept words here"), 8'000});
  EXPECT_EQ(retry_failed_dictation(rig.app(), rig.state, row.id, true, false), std::unexpected(std::string(kConfirmKeep)));
  {
    auto held = recovery_claims().claim(row.id);
    ASSERT_TRUE(held);
    EXPECT_EQ(retry_failed_dictation(rig.app(), rig.state, row.id, false, false),
              std::unexpected(std::string(kStillWorking)));
    EXPECT_EQ(retry_failed_dictation(rig.app(), rig.state, row.id, true, true),
              std::unexpected(std::string(kStillWorking)));
  }
  EXPECT_EQ(stored(rig, row.id)->error, std::string(kRecoveredMidTranscription));
  EXPECT_EQ(rig.script->calls(), 0u);
  EXPECT_EQ(retry_failed_dictation(rig.app(), rig.state, "no-such-row", false, false),
            std::unexpected(std::string(storage::db::kRecoveryGone)));

  // Confirmed, the saved words become the entry without a decode and the audio goes.
  auto entry = retry_failed_dictation(rig.app(), rig.state, row.id, true, true);
  ASSERT_TRUE(entry.has_value()) << entry.error();
  EXPECT_EQ(entry->raw_text, "kept words here");
  EXPECT_EQ(entry->backend, "recovered");
  EXPECT_FALSE(fs::exists(row.wav_path));
  EXPECT_EQ(rig.script->calls(), 0u);
}

TEST(RetryTakeTest, MissingClipKeepsSavedWordsOrDropsAnEmptyRow) {
  TakeRig rig;
  auto with_words = kept_take(rig, 16'000, "t4", std::pair{std::string("words so far"), 8'000});
  auto without = kept_take(rig, 16'000);
  fs::remove(with_words.wav_path);
  fs::remove(without.wav_path);
  EXPECT_EQ(retry_failed_dictation(rig.app(), rig.state, with_words.id, false, false),
            std::unexpected(std::string(kAudioGoneWordsSafe)));
  EXPECT_EQ(stored(rig, with_words.id)->attempt_text, "words so far");
  EXPECT_EQ(retry_failed_dictation(rig.app(), rig.state, without.id, false, false),
            std::unexpected(std::string(kAudioGone)));
  EXPECT_FALSE(stored(rig, without.id));
}

}  // namespace
}  // namespace dictation::take
