#include "support/meeting_delete.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/logging.h"
#include "storage/meeting_segments.h"
#include "storage/meetings_store.h"
#include "storage/store_testutil.h"
#include "tests/testkit/testkit.h"

namespace support::erase {
namespace {

namespace fs = std::filesystem;

class MeetingDeleteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(meetings_);
    fs::create_directories(outside_);
    ASSERT_TRUE(db_);
  }
  static fs::path put(const fs::path& path) {
    std::ofstream(path) << "data";
    return path;
  }
  std::string meeting(const std::optional<fs::path>& mic, const std::optional<fs::path>& sys) {
    auto m = storage::db::create_meeting_with_kind(*db_, "Call", "manual", storage::meetings::MeetingKind::virtual_);
    EXPECT_TRUE(m.has_value()) << m.error();
    EXPECT_TRUE(storage::db::finish_meeting(*db_, m->id, 60, mic).has_value());
    EXPECT_TRUE(storage::db::set_meeting_sys_wav_path(*db_, m->id, sys).has_value());
    EXPECT_TRUE(storage::db::append_meeting_segments(
                    *db_, m->id, std::vector<storage::meetings::NewMeetingSegment>{{0, 1, "x", {}, 0}})
                    .has_value());
    return m->id;
  }
  std::int64_t count(const std::string& table) {
    return storage::db::testing::scalar_on(*db_, "SELECT COUNT(*) FROM " + table);
  }

  testkit::TempDir root_;
  fs::path meetings_ = root_ / "meetings";
  fs::path outside_ = root_ / "elsewhere";
  std::shared_ptr<storage::db::Database> db_ = storage::db::testing::open_ok(root_ / "tamrel_zuzez.db");
};

TEST_F(MeetingDeleteTest, RemovesEveryFileOfTheMeetingAndNothingElse) {
  const auto id = meeting(meetings_ / "m.t0.wav", meetings_ / "m.t1.wav");
  // The store names tracks by path; the meeting id is what its sidecars carry.
  std::vector<fs::path> belongs;
  for (const std::string name : {"m.t0.wav", "m.t1.wav", "m.t0.aec.wav", "m.t0.index.jsonl", "m.index.jsonl",
                                 "m.t1.index.jsonl"})
    belongs.push_back(put(meetings_ / name));
  for (const std::string rest : {".t0.asr-progress.json", ".attempts.json", ".index.jsonl"})
    belongs.push_back(put(meetings_ / (id + rest)));
  const std::vector<fs::path> stays = {put(meetings_ / (id + ".t0.wav.notes")), put(meetings_ / "other.t0.wav"),
                                       put(meetings_ / "8a0c.attempts.json")};

  base::logging::ScopedCapture log;
  auto kept = delete_meeting_with_audio(*db_, id, meetings_);
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_TRUE(kept->empty());
  for (const auto& p : belongs) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : stays) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_EQ(count("meetings"), 0);
  EXPECT_EQ(count("meeting_segments"), 0);
  EXPECT_TRUE(log.contains("meeting delete: removed " + (meetings_ / "m.t0.wav").string()));
}

TEST_F(MeetingDeleteTest, AFileOutsideTheMeetingsFolderIsLeftAndNamed) {
  const auto inside = put(meetings_ / "a.t0.wav");
  const auto elsewhere = put(outside_ / "a.t1.wav");
  const auto id = meeting(inside, elsewhere);
  auto kept = delete_meeting_with_audio(*db_, id, meetings_);
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_EQ(*kept, std::vector<fs::path>{elsewhere});
  EXPECT_TRUE(fs::exists(elsewhere));
  EXPECT_FALSE(fs::exists(inside));
  EXPECT_EQ(count("meetings"), 0);  // the rows stay deleted
}

TEST_F(MeetingDeleteTest, AFileThatCannotBeRemovedIsNamedAndTheDeleteStillSucceeds) {
  const auto mic = put(meetings_ / "b.t0.wav");
  fs::create_directory(meetings_ / "b.t0.aec.wav");  // a folder where a file belongs: unlink refuses it
  const auto id = meeting(mic, std::nullopt);
  base::logging::ScopedCapture log;
  auto kept = delete_meeting_with_audio(*db_, id, meetings_);
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_EQ(*kept, std::vector<fs::path>{meetings_ / "b.t0.aec.wav"});
  EXPECT_FALSE(fs::exists(mic));
  EXPECT_TRUE(log.contains("meeting delete: " + (meetings_ / "b.t0.aec.wav").string() + " not removed: "));
  EXPECT_EQ(count("meetings"), 0);
}

TEST_F(MeetingDeleteTest, FilesAlreadyGoneAndUnknownMeetingsAreQuietSuccesses) {
  const auto id = meeting(meetings_ / "gone.t0.wav", meetings_ / "gone.t1.wav");
  base::logging::ScopedCapture log;
  auto kept = delete_meeting_with_audio(*db_, id, meetings_);
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_TRUE(kept->empty());
  auto unknown = delete_meeting_with_audio(*db_, "no-such-meeting", meetings_);
  ASSERT_TRUE(unknown.has_value()) << unknown.error();
  EXPECT_TRUE(unknown->empty());
  for (const auto& r : log.records())
    EXPECT_TRUE(r.level != base::logging::Level::Warn && r.level != base::logging::Level::Error) << r.message;
}

}  // namespace
}  // namespace support::erase
