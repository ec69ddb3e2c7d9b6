#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "storage/db.h"
#include "storage/store_testutil.h"

namespace storage::db {
namespace {

using PathList = std::vector<std::filesystem::path>;

class RecordingsTest : public ::testing::Test {
 protected:
  void run(const std::string& sql) {
    auto r = testing::exec_on(*db_, sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error();
  }

  void add_failed(const std::string& id, const std::string& wav) {
    run("INSERT INTO failed_dictations (id, wav_path, error, created_at) VALUES ('" + id + "', '" + wav +
        "', 'boom', '2024-05-01T10:00:00+00:00')");
  }
  void add_chunk(const std::string& take, int index) {
    run("INSERT INTO take_chunks (take_id, chunk_index, text, created_at) VALUES ('" + take + "', " +
        std::to_string(index) + ", 'words', '2024-05-01T10:00:00+00:00')");
  }
  // `mic` and `sys` are SQL literals ("NULL" or a quoted path).
  void add_meeting(const std::string& id, const std::string& mic, const std::string& sys) {
    run("INSERT INTO meetings (id, started_at, created_at, mic_wav_path, sys_wav_path) VALUES ('" + id +
        "', '2024-05-01T10:00:00+00:00', '2024-05-01T10:00:00+00:00', " + mic + ", " + sys + ")");
  }
  std::string meeting_audio(const std::string& id) {
    auto r = db_->with_conn([&](Connection& c) {
      return c.query_row(
          "SELECT COALESCE(mic_wav_path, '-') || '|' || COALESCE(sys_wav_path, '-') || '|' || audio_kept "
          "FROM meetings WHERE id = ?1",
          [](const Statement& s) { return s.text(0); }, id);
    });
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or("");
  }
  std::uintmax_t wal_size() { return std::filesystem::file_size(path_.string() + "-wal"); }

  testkit::TempDir dir_;
  std::filesystem::path path_ = dir_ / "tamrel_zuzez.db";
  std::shared_ptr<Database> db_ = testing::open_ok(path_);
};

TEST_F(RecordingsTest, ForgettingOnAnEmptyStoreStillTruncatesTheLog) {
  ASSERT_TRUE(db_->setting_set("k", "v").has_value());
  ASSERT_GT(wal_size(), 0u);
  auto r = db_->forget_all_recordings();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(wal_size(), 0u);
}

TEST_F(RecordingsTest, ForgettingClearsEveryRecordingAndAnswersItsPaths) {
  add_failed("f1", "/rec/f1.wav");
  add_failed("f2", "/rec/f2.wav");
  add_chunk("t1", 0);
  add_chunk("t1", 1);
  add_meeting("both", "'/m/both.t0.wav'", "'/m/both.t1.wav'");
  add_meeting("sys", "NULL", "'/m/sys.t1.wav'");
  add_meeting("none", "NULL", "NULL");
  run("UPDATE meetings SET title = 'kept as it was' WHERE id = 'none'");

  auto listed = db_->meeting_audio_paths();
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(*listed, (PathList{"/m/both.t0.wav", "/m/both.t1.wav", "/m/sys.t1.wav"}));
  EXPECT_EQ(meeting_audio("both"), "/m/both.t0.wav|/m/both.t1.wav|1");  // listing changes nothing

  auto r = db_->forget_all_recordings();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, (PathList{"/rec/f1.wav", "/rec/f2.wav", "/m/both.t0.wav", "/m/both.t1.wav", "/m/sys.t1.wav"}));
  EXPECT_EQ(testing::scalar_on(*db_, "SELECT COUNT(*) FROM failed_dictations"), 0);
  EXPECT_EQ(testing::scalar_on(*db_, "SELECT COUNT(*) FROM take_chunks"), 0);
  EXPECT_EQ(meeting_audio("both"), "-|-|0");
  EXPECT_EQ(meeting_audio("sys"), "-|-|0");
  EXPECT_EQ(meeting_audio("none"), "-|-|1");
  EXPECT_EQ(testing::scalar_on(*db_, "SELECT COUNT(*) FROM meetings"), 3);
  EXPECT_EQ(wal_size(), 0u);

  auto after = db_->meeting_audio_paths();
  ASSERT_TRUE(after.has_value()) << after.error();
  EXPECT_TRUE(after->empty());
}

TEST_F(RecordingsTest, AFailedForgetKeepsEveryRow) {
  add_failed("f1", "/rec/f1.wav");
  add_chunk("t1", 0);
  add_meeting("both", "'/m/a.wav'", "'/m/b.wav'");
  run("CREATE TRIGGER refuse BEFORE DELETE ON take_chunks BEGIN SELECT RAISE(ABORT, 'refused'); END");

  auto r = db_->forget_all_recordings();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "refused");
  EXPECT_EQ(testing::scalar_on(*db_, "SELECT COUNT(*) FROM failed_dictations"), 1);
  EXPECT_EQ(meeting_audio("both"), "/m/a.wav|/m/b.wav|1");
}

}  // namespace
}  // namespace storage::db
