#include "storage/meeting_retention.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "storage/store_testutil.h"

namespace storage::db {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kGiB = 1ull << 30;

class MeetingRetentionTest : public ::testing::Test {
 protected:
  // A meeting started `age` ago whose microphone track is a sparse file of `bytes`.
  fs::path add(const std::string& id, std::chrono::seconds age, const std::string& state, std::uint64_t bytes,
               bool with_segment = false) {
    const fs::path track = dir_ / (id + ".t0.wav");
    std::ofstream(track).close();
    fs::resize_file(track, bytes);  // sparse: no real disk is used
    auto r = testing::exec_on(*db_,
                              "INSERT INTO meetings (id, started_at, created_at, state, mic_wav_path) "
                              "VALUES (?1, ?2, ?2, ?3, ?4)",
                              id, format_dt(now_ - age), state, track.string());
    EXPECT_TRUE(r.has_value()) << r.error();
    if (with_segment) {
      EXPECT_TRUE(testing::exec_on(*db_,
                                   "INSERT INTO meeting_segments (id, meeting_id, start_seconds, end_seconds, "
                                   "created_at) VALUES (?1, ?2, 0, 1, 'x')",
                                   id + "-s", id)
                      .has_value());
    }
    return track;
  }
  std::vector<std::string> untranscribed(std::uint64_t budget) {
    auto r = purge_untranscribed_meeting_audio(*db_, now_ - kUntranscribedAudioRetention, budget);
    EXPECT_TRUE(r.has_value()) << r.error();
    std::vector<std::string> ids;
    for (const auto& p : r.value_or(std::vector<PurgedMeetingAudio>{})) ids.push_back(p.id);
    return ids;
  }
  std::string audio_of(const std::string& id) {
    auto v = db_->with_conn([&](Connection& c) {
      return c.query_row("SELECT COALESCE(mic_wav_path,'-') || '|' || COALESCE(sys_wav_path,'-') || '|' || audio_kept "
                         "FROM meetings WHERE id = ?1",
                         [](const Statement& r) { return r.text(0); }, id);
    });
    return v.value_or("?");
  }

  testkit::TempDir dir_;
  std::shared_ptr<Database> db_ = testing::open_ok(dir_ / "tamrel_zuzez.db");
  const Instant now_ = std::chrono::system_clock::now();
};

TEST_F(MeetingRetentionTest, OverBudgetOnlyTheOldestGoesAndRecordingIsNeverTouched) {
  add("a-oldest", 72h, "failed", 2 * kGiB);
  add("b-middle", 48h, "partial", 2 * kGiB, /*with_segment=*/true);
  add("c-newest", 24h, "complete", 2 * kGiB);  // complete without segments: untranscribed
  add("live", 24h * 40, "recording", 3 * kGiB);
  EXPECT_EQ(untranscribed(5 * kGiB), std::vector<std::string>{"a-oldest"});
  EXPECT_EQ(audio_of("a-oldest"), "-|-|0");
  EXPECT_NE(audio_of("b-middle"), "-|-|0");
  EXPECT_NE(audio_of("live"), "-|-|0");
  // Nothing more is over the budget now.
  EXPECT_TRUE(untranscribed(5 * kGiB).empty());
}

TEST_F(MeetingRetentionTest, ExpiredUntranscribedAudioGoesEvenWhenItsFilesAreGone) {
  const auto gone = add("expired", 24h * 31, "failed", kGiB);
  fs::remove(gone);
  add("newer-1", 48h, "waiting_for_model", 2 * kGiB);
  add("newer-2", 24h, "transcribing", 2 * kGiB);
  auto r = purge_untranscribed_meeting_audio(*db_, now_ - kUntranscribedAudioRetention, 5 * kGiB);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0], (PurgedMeetingAudio{"expired", {gone}}));
}

TEST_F(MeetingRetentionTest, EqualStartsAreTakenInIdOrder) {
  const std::string at = format_dt(now_ - 1h);
  for (const char* id : {"m-b", "m-a"}) {
    std::ofstream(dir_ / (std::string(id) + ".t1.wav")) << "x";
    ASSERT_TRUE(testing::exec_on(*db_,
                                 "INSERT INTO meetings (id, started_at, created_at, state, sys_wav_path) "
                                 "VALUES (?1, ?2, ?2, 'failed', ?3)",
                                 id, at, (dir_ / (std::string(id) + ".t1.wav")).string())
                    .has_value());
  }
  auto r = purge_untranscribed_meeting_audio(*db_, now_ - kUntranscribedAudioRetention, 0);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].id, "m-a");
  EXPECT_EQ((*r)[0].paths.size(), 1u);  // only a system track
}

TEST_F(MeetingRetentionTest, TranscribedAudioGoesAfterSevenDaysStrictly) {
  add("week-old", 24h * 8, "complete", 10, true);
  add("no-segments", 24h * 8, "complete", 10);
  add("failed-with-segments", 24h * 8, "failed", 10, true);
  add("recent", 24h * 2, "complete", 10, true);
  auto r = purge_transcribed_meeting_audio(*db_, now_ - kTranscribedAudioRetention);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].id, "week-old");
  EXPECT_EQ(audio_of("week-old"), "-|-|0");
  EXPECT_EQ(testing::scalar_on(*db_, "SELECT COUNT(*) FROM meeting_segments WHERE meeting_id = 'week-old'"), 1);

  // Started exactly at the cutoff: kept.
  add("at-cutoff", 0s, "complete", 10, true);
  auto exact = purge_transcribed_meeting_audio(*db_, now_);
  ASSERT_TRUE(exact.has_value());
  for (const auto& p : *exact) EXPECT_NE(p.id, "at-cutoff");
}

}  // namespace
}  // namespace storage::db
