#include "dictation/launch_recovery.h"

#include <gtest/gtest.h>

#include "audio/wav.h"
#include "base/logging.h"
#include "dictation/kept_takes.h"
#include "storage/failed_takes.h"
#include "storage/store_testutil.h"

namespace dictation::take {
namespace {

namespace fs = std::filesystem;

// What a crashed run leaves in the recovery folder: a capture journal (raw spill and
// its marker) and a take whose decode had begun (its capture spill).
struct CrashedRun {
  testkit::TempDir dir;
  fs::path recovery = dir / "recovery";

  CrashedRun() { fs::create_directories(recovery); }

  void journal(const std::string& id, std::size_t samples) {
    testkit::write_text(recovery / (id + ".spill.pcm"), std::string(samples * 2, '\x10'));
    testkit::write_text(recovery / (id + ".spill.markers.jsonl"), "{}\n");
    testkit::write_text(recovery / (id + ".in_progress.json"),
                        "{\"sample_rate\":16000,\"spill\":\"" + (recovery / (id + ".spill.pcm")).string() +
                            "\",\"started_at\":\"2026-01-01T00:00:00+00:00\",\"version\":1}");
  }
  void mid_transcription(const std::string& id, std::size_t samples) {
    ASSERT_TRUE(
        audio::record::write_wav_i16(recovery / (id + ".capture.wav"), 16000, std::vector<float>(samples, 0.1f)));
  }
};

TEST(LaunchRecoveryTest, InterruptedTakesComeBackWithTheirSavedWindows) {
  CrashedRun run;
  auto db = storage::db::testing::open_ok(run.dir / "tamrel_zuzez.db");
  run.journal("j1", 16000);
  run.mid_transcription("t1", 48000);
  ASSERT_TRUE(storage::db::record_take_chunk(*db, "t1", 0, "first window said this", 16000));
  ASSERT_TRUE(storage::db::record_take_chunk(*db, "t1", 1, "and the second one that", 32000));

  base::logging::ScopedCapture logs;
  EXPECT_EQ(recover_dictation(*db, run.recovery), 2u);
  EXPECT_TRUE(logs.contains(
      "startup: 2 dictation(s) offered for recovery (1 from a capture journal, 1 unfinished mid-transcription) — none "
      "decoded, none pasted"));

  auto rows = list_failed_dictations(*db, run.recovery).value();
  ASSERT_EQ(rows.size(), 2u);
  const auto& mid = rows[0].take_id == "t1" ? rows[0] : rows[1];
  const auto& crash = rows[0].take_id == "t1" ? rows[1] : rows[0];
  EXPECT_EQ(mid.error, "recovered mid-transcription — not finished");
  EXPECT_EQ(mid.partial_text, "first window said this and the second one that");
  EXPECT_EQ(mid.wav_path, (run.recovery / "t1.wav").string());
  EXPECT_FALSE(mid.source_app);
  EXPECT_EQ(crash.error, "recovered after crash");
  EXPECT_EQ(crash.take_id, "j1");
  EXPECT_TRUE(fs::exists(crash.wav_path));
}

// The fallback store forgets its rows at exit: the files must wait for a launch that
// can keep them, or the takes would be lost.
TEST(LaunchRecoveryTest, InMemoryStoreLeavesJournalsAndSpillsOnDisk) {
  CrashedRun run;
  auto db = storage::db::Database::open_inner(":memory:");
  ASSERT_TRUE(db.has_value());
  run.journal("j1", 16000);
  run.mid_transcription("t1", 16000);
  EXPECT_EQ(recover_dictation(**db, run.recovery), 0u);
  for (auto name : {"j1.spill.pcm", "j1.in_progress.json", "t1.capture.wav"})
    EXPECT_TRUE(fs::exists(run.recovery / name)) << name;
  EXPECT_TRUE(storage::db::list_failed_dictations(**db).value().empty());
}

TEST(LaunchRecoveryTest, NothingOnDiskOnlyPurgesOldTextAndSaysNothing) {
  CrashedRun run;
  auto db = storage::db::testing::open_ok(run.dir / "tamrel_zuzez.db");
  ASSERT_TRUE(storage::db::record_take_chunk(*db, "old", 0, "said long ago", 16000));
  base::logging::ScopedCapture logs;
  EXPECT_EQ(recover_dictation(*db, run.recovery, std::chrono::system_clock::now() + std::chrono::hours(24 * 8)), 0u);
  EXPECT_FALSE(logs.contains("offered for recovery"));
  EXPECT_TRUE(logs.contains("DB-B retention: purged partial text for 1 take(s) older than 7 days"));
  EXPECT_EQ(storage::db::take_resume_sample(*db, "old").value(), 0);
}

TEST(KeptTakesTest, ExpiredRowsGoWithTheirClipsAndDiscardIsQuietForUnknownIds) {
  CrashedRun run;
  auto db = storage::db::testing::open_ok(run.dir / "tamrel_zuzez.db");
  const auto clip = run.recovery / "k.wav";
  ASSERT_TRUE(audio::record::write_wav_i16(clip, 16000, std::vector<float>(1600, 0.1f)));
  auto row = storage::db::record_failed_dictation_for_take(*db, clip, "cancelled", std::nullopt, std::nullopt, 0.1);
  ASSERT_TRUE(row);

  base::logging::ScopedCapture logs;
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(list_failed_dictations(*db, run.recovery, now + std::chrono::seconds(604'799))->size(), 1u);
  EXPECT_FALSE(logs.contains("MV52 retention"));
  EXPECT_TRUE(list_failed_dictations(*db, run.recovery, now + std::chrono::seconds(604'801))->empty());
  EXPECT_FALSE(fs::exists(clip));
  EXPECT_TRUE(logs.contains("MV52 retention: purged 1 failed take(s) older than 7 days"));

  EXPECT_TRUE(discard_failed_dictation(*db, run.recovery, "no-such-id").has_value());
}

// A row naming a file outside the recovery folder loses its row, never that file.
TEST(KeptTakesTest, DiscardDeletesOnlyClipsInsideTheRecoveryFolder) {
  CrashedRun run;
  auto db = storage::db::testing::open_ok(run.dir / "tamrel_zuzez.db");
  const auto inside = run.recovery / "in.wav";
  const auto outside = run.dir / "precious.wav";
  for (const auto& p : {inside, outside}) testkit::write_text(p, "RIFF");
  auto a = storage::db::record_failed_dictation_for_take(*db, inside, "x", std::nullopt, std::nullopt, 1);
  auto b = storage::db::record_failed_dictation_for_take(*db, outside, "x", std::nullopt, std::nullopt, 1);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(discard_failed_dictation(*db, run.recovery, a->id));
  EXPECT_TRUE(discard_failed_dictation(*db, run.recovery, b->id));
  EXPECT_FALSE(fs::exists(inside));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(storage::db::list_failed_dictations(*db).value().empty());
}

TEST(KeptTakesTest, ListingShowsOnlyTheGatedPartialTextAndKeepsTheStoredChunks) {
  CrashedRun run;
  auto db = storage::db::testing::open_ok(run.dir / "tamrel_zuzez.db");
  const std::string loop = "the the the the the the the the the the the the the the the the";
  ASSERT_TRUE(storage::db::record_take_chunk(*db, "t", 0, loop, 16000));
  ASSERT_TRUE(storage::db::record_failed_dictation_for_take(*db, run.recovery / "t.wav", "x", std::nullopt,
                                                            std::string("t"), 1));
  auto rows = list_failed_dictations(*db, run.recovery).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].partial_text);
  EXPECT_EQ(storage::db::list_failed_dictations(*db).value().at(0).partial_text, loop);
}

}  // namespace
}  // namespace dictation::take
