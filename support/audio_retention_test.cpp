#include "support/audio_retention.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "base/logging.h"
#include "storage/store_testutil.h"
#include "tests/testkit/testkit.h"

namespace support::retention {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kGiB = 1ull << 30;

class AudioRetentionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(meetings_);
    ASSERT_TRUE(db_);
  }
  static fs::path put(const fs::path& path, std::uint64_t bytes = 4) {
    std::ofstream(path) << "data";
    fs::resize_file(path, bytes);  // sparse: a test of gigabytes needs no disk
    return path;
  }
  // A meeting started `age` ago whose tracks are the given paths (none when empty).
  void add(const std::string& id, std::chrono::seconds age, const std::string& state, const fs::path& mic,
           const fs::path& sys = {}, bool with_segment = false) {
    auto opt = [](const fs::path& p) { return p.empty() ? std::optional<std::string>() : p.string(); };
    auto r = storage::db::testing::exec_on(
        *db_,
        "INSERT INTO meetings (id, started_at, created_at, state, mic_wav_path, sys_wav_path) "
        "VALUES (?1, ?2, ?2, ?3, ?4, ?5)",
        id, storage::db::format_dt(now_ - age), state, opt(mic), opt(sys));
    ASSERT_TRUE(r.has_value()) << r.error();
    if (!with_segment) return;
    ASSERT_TRUE(
        storage::db::testing::exec_on(*db_,
                                      "INSERT INTO meeting_segments (id, meeting_id, start_seconds, end_seconds, "
                                      "created_at) VALUES (?1, ?2, 0, 1, 'x')",
                                      id + "-s", id)
            .has_value());
  }
  std::int64_t tracks_named(const std::string& id) {
    return storage::db::testing::scalar_on(
        *db_,
        "SELECT (mic_wav_path IS NOT NULL) + (sys_wav_path IS NOT NULL) FROM meetings "
        "WHERE id = '" +
            id + "'");
  }
  static std::vector<std::string> ids(const std::vector<storage::db::PurgedMeetingAudio>& purged) {
    std::vector<std::string> out;
    for (const auto& p : purged) out.push_back(p.id);
    return out;
  }
  MeetingAudioSweep sweep(std::uint64_t budget = 100 * kGiB) {
    auto r = sweep_meeting_audio(*db_, now_, budget, meetings_);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(MeetingAudioSweep{});
  }

  testkit::TempDir root_;
  fs::path meetings_ = root_ / "meetings";
  std::shared_ptr<storage::db::Database> db_ = storage::db::testing::open_ok(root_ / "tamrel_zuzez.db");
  const storage::db::Instant now_ = std::chrono::system_clock::now();
};

TEST_F(AudioRetentionTest, WeekOldTranscriptLosesItsAudioAndEverythingDerivedButKeepsItsWords) {
  const auto& m = meetings_;
  const auto mic = put(m / "old.t0.wav"), sys = put(m / "old.t1.wav");
  const std::vector<fs::path> derived = {put(m / "old.t0.aec.wav"), put(m / "old.t1.index.jsonl"),
                                         put(m / "old.index.jsonl")};
  const std::vector<fs::path> sidecars = {put(m / "old.t0.asr-progress.json"), put(m / "old.attempts.json"),
                                          put(m / "old.t1.index.jsonl")};
  add("old", 24h * 8, "complete", mic, sys, /*with_segment=*/true);
  // Complete without a segment: not transcribed, so the 30-day rule applies to it.
  const auto silent = put(m / "silent.t0.wav");
  add("silent", 24h * 8, "complete", silent);
  // Still recording, however old: never touched.
  const auto live = put(m / "live.t0.wav");
  add("live", 24h * 60, "recording", live);
  // Another meeting's files and the meeting's own non-sidecars stay.
  const std::vector<fs::path> stays = {put(m / "other.t0.asr-progress.json"), put(m / "old.t0.wav.notes"),
                                       put(m / "old.t0.tmp")};

  const auto s = sweep();
  EXPECT_EQ(ids(s.transcribed), std::vector<std::string>{"old"});
  EXPECT_TRUE(s.untranscribed.empty());
  std::vector<fs::path> expected = {mic, sys};
  expected.insert(expected.end(), derived.begin(), derived.end());
  expected.insert(expected.end(), sidecars.begin(), sidecars.end());
  std::sort(expected.begin(), expected.end());
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  EXPECT_EQ(s.removed, expected);
  for (const auto& p : expected) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : stays) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(silent));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_EQ(tracks_named("old"), 0);
  EXPECT_EQ(storage::db::testing::scalar_on(*db_, "SELECT COUNT(*) FROM meeting_segments WHERE meeting_id = 'old'"), 1);

  // Run again: nothing is left to purge, nothing is listed.
  const auto again = sweep();
  EXPECT_TRUE(again.transcribed.empty());
  EXPECT_TRUE(again.removed.empty());
}

TEST_F(AudioRetentionTest, OverTheBudgetOnlyTheOlderUntranscribedMeetingGoes) {
  const auto older = put(meetings_ / "older.t0.wav", 3 * kGiB);
  const auto younger = put(meetings_ / "younger.t0.wav", 4 * kGiB);
  add("older", 48h, "failed", older);
  add("younger", 24h, "partial", younger);

  const auto s = sweep(5 * kGiB);
  EXPECT_TRUE(s.transcribed.empty());
  EXPECT_EQ(ids(s.untranscribed), std::vector<std::string>{"older"});
  EXPECT_EQ(s.removed, std::vector<fs::path>{older});
  EXPECT_FALSE(fs::exists(older));
  EXPECT_TRUE(fs::exists(younger));
  EXPECT_EQ(tracks_named("older"), 0);
  EXPECT_EQ(tracks_named("younger"), 1);

  // Past thirty days the younger goes too, whatever the budget.
  auto late = sweep_meeting_audio(*db_, now_ + 24h * 30, 100 * kGiB, meetings_);
  ASSERT_TRUE(late.has_value()) << late.error();
  EXPECT_EQ(ids(late->untranscribed), std::vector<std::string>{"younger"});
  EXPECT_FALSE(fs::exists(younger));
}

TEST_F(AudioRetentionTest, AFileThatWillNotGoIsReportedByNameAndTheRestStillGoes) {
  const auto mic = put(meetings_ / "m1.t0.wav");
  // A folder where a ledger belongs cannot be unlinked.
  fs::create_directory(meetings_ / "m1.t1.asr-progress.json");
  const auto attempts = put(meetings_ / "m1.attempts.json");
  // A row naming a file outside the meetings folder: the row forgets it, the file stays.
  fs::create_directories(root_ / "elsewhere");
  const auto foreign = put(root_ / "elsewhere" / "m2.t0.wav");
  add("m1", 24h * 8, "complete", mic, {}, true);
  add("m2", 24h * 8, "complete", foreign, {}, true);

  base::logging::ScopedCapture log;
  const auto s = sweep();
  EXPECT_EQ(ids(s.transcribed), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(s.removed, (std::vector<fs::path>{attempts, mic}));
  EXPECT_TRUE(log.contains("retention: m1.t1.asr-progress.json not removed: "));
  EXPECT_FALSE(log.contains(meetings_.string() + "/m1.t1.asr-progress.json not removed"));
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_EQ(tracks_named("m2"), 0);
}

TEST_F(AudioRetentionTest, AStoreFailureOfTheTranscribedPurgeEndsTheSweepBeforeAnyFileGoes) {
  const auto mic = put(meetings_ / "m1.t0.wav");
  add("m1", 24h * 40, "failed", mic);
  ASSERT_TRUE(storage::db::testing::exec_on(*db_, "DROP TABLE meeting_segments").has_value());
  auto r = sweep_meeting_audio(*db_, now_, 0, meetings_);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("meeting_segments"), std::string::npos) << r.error();
  EXPECT_TRUE(fs::exists(mic));
}

}  // namespace
}  // namespace support::retention
