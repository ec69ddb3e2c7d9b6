#include "support/erase.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "base/logging.h"
#include "storage/store_testutil.h"
#include "tests/testkit/testkit.h"

namespace support::erase {
namespace {

namespace fs = std::filesystem;

class EraseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& d : {paths_.recordings, paths_.recovery, paths_.meetings, outside_}) fs::create_directories(d);
    ASSERT_TRUE(db_);
  }

  // Writes a file of `bytes` bytes, creating its folders.
  static fs::path put(const fs::path& path, std::size_t bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
    return path;
  }
  void run(const std::string& sql) {
    auto r = storage::db::testing::exec_on(*db_, sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error();
  }
  void add_failed(const std::string& id, const fs::path& wav) {
    ASSERT_TRUE(storage::db::testing::exec_on(*db_,
                                              "INSERT INTO failed_dictations (id, wav_path, error, created_at) "
                                              "VALUES (?1, ?2, 'boom', '2024-05-01T10:00:00+00:00')",
                                              id, wav.string())
                    .has_value());
  }
  void add_meeting(const std::string& id, const std::optional<fs::path>& mic, const std::optional<fs::path>& sys) {
    auto text = [](const std::optional<fs::path>& p) { return p ? std::optional(p->string()) : std::nullopt; };
    ASSERT_TRUE(
        storage::db::testing::exec_on(*db_,
                                      "INSERT INTO meetings (id, started_at, created_at, mic_wav_path, sys_wav_path) "
                                      "VALUES (?1, '2024-05-01T10:00:00+00:00', '2024-05-01T10:00:00+00:00', ?2, ?3)",
                                      id, text(mic), text(sys))
            .has_value());
  }
  void add_transcript() {
    run("INSERT INTO transcripts (id, text, word_count, created_at) VALUES ('t1', 'hello', 1, "
        "'2024-05-01T10:00:00+00:00')");
  }
  static bool empty_folder(const fs::path& p) { return fs::is_directory(p) && fs::is_empty(p); }

  testkit::TempDir dir_;
  Paths paths_{dir_ / "recordings", dir_ / "recovery", dir_ / "meetings"};
  fs::path outside_ = dir_ / "elsewhere";
  std::shared_ptr<storage::db::Database> db_ = storage::db::testing::open_ok(dir_ / "tamrel_zuzez.db");
};

TEST(EraseNamesTest, MeetingAudioFiles) {
  const std::pair<const char*, bool> cases[] = {
      {"m.t0.wav", true},  {"M.T1.WAV", true},         {"x.Pcm", true},
      {"m.meeting.in_progress.json", true},            {"m.MEETING.In_Progress.JSON", true},
      {"a.wav.bak", false}, {"m.attempts.json", false}, {"wav", false},
      {"in_progress.json", false},                     {"notes.txt", false}};
  for (const auto& [name, audio] : cases) EXPECT_EQ(is_meeting_audio_file(fs::path("/m") / name), audio) << name;
}

TEST_F(EraseTest, DeleteAllRecordingsRemovesEveryKeptRecordingAndKeepsTheHistory) {
  const auto& m = paths_.meetings;
  add_transcript();
  add_failed("f1", put(paths_.recovery / "f1.wav", 100));
  add_failed("gone", paths_.recovery / "gone.wav");  // already missing: changes no count
  run("INSERT INTO take_chunks (take_id, chunk_index, text, created_at) VALUES ('t', 0, 'w', 'x')");
  put(paths_.recovery / "sub" / "stray.wav", 10);
  put(paths_.recordings / "a.wav", 20);
  put(paths_.recordings / "nested" / "deeper" / "b.txt", 5);
  add_meeting("m1", put(m / "m1.t0.wav", 300), put(m / "m1.t1.wav", 400));
  put(m / "m1.t0.asr-progress.json", 7);
  put(m / "m1.capture.json", 8);
  add_meeting("up", std::nullopt, put(m / "up.t1.WAV", 30));
  put(m / "up.attempts.json", 4);  // ledger lookup wants a lower-case ".wav"
  put(m / "sub" / "deep" / "orphan.PCM", 9);
  put(m / "x.meeting.in_progress.json", 11);
  put(m / "notes.txt", 3);

  base::logging::ScopedCapture log;
  auto r = delete_all_recordings(*db_, paths_);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->files_removed, 11u);
  EXPECT_EQ(r->bytes_removed, 100u + 10 + 20 + 5 + 300 + 400 + 7 + 8 + 30 + 9 + 11);
  EXPECT_EQ(r->failed, 0u);
  EXPECT_TRUE(log.contains("delete all recordings: 11 file(s) / 900 bytes removed from disk, 0 failed"));

  EXPECT_TRUE(empty_folder(paths_.recordings));
  EXPECT_TRUE(empty_folder(paths_.recovery));
  EXPECT_TRUE(fs::exists(m / "notes.txt"));
  EXPECT_TRUE(fs::exists(m / "up.attempts.json"));
  EXPECT_TRUE(fs::is_directory(m / "sub" / "deep"));
  EXPECT_EQ(storage::db::testing::scalar_on(*db_, "SELECT COUNT(*) FROM transcripts"), 1);
  EXPECT_EQ(storage::db::testing::scalar_on(*db_, "SELECT COUNT(*) FROM failed_dictations"), 0);
  EXPECT_EQ(storage::db::testing::scalar_on(*db_, "SELECT COUNT(*) FROM meetings WHERE audio_kept = 1"), 0);
}

TEST_F(EraseTest, ClearHistoryKeepsTheAudioOfMeetingsThatStay) {
  const auto& m = paths_.meetings;
  add_transcript();
  add_failed("f1", put(paths_.recovery / "f1.wav", 100));
  put(paths_.recordings / "take.wav", 20);
  add_meeting("m1", put(m / "m1.t0.wav", 300), put(m / "m1.t1.wav", 400));
  // the same kind of file named through another spelling of the folder
  add_meeting("m2", paths_.meetings / ".." / "meetings" / put(m / "m2.t0.wav", 50).filename(), std::nullopt);
  put(m / "old.t0.wav", 60);
  put(m / "sub" / "old.pcm", 70);
  put(m / "old.attempts.json", 5);

  base::logging::ScopedCapture log;
  auto r = clear_history_everywhere(*db_, paths_);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->files_removed, 4u);
  EXPECT_EQ(r->bytes_removed, 100u + 20 + 60 + 70);
  EXPECT_EQ(r->failed, 0u);
  EXPECT_TRUE(log.contains("clear history: rows erased; 4 file(s) / 250 bytes removed from disk, 0 failed"));

  for (const char* kept : {"m1.t0.wav", "m1.t1.wav", "m2.t0.wav", "old.attempts.json"})
    EXPECT_TRUE(fs::exists(m / kept)) << kept;
  EXPECT_FALSE(fs::exists(m / "old.t0.wav"));
  EXPECT_FALSE(fs::exists(m / "sub" / "old.pcm"));
  EXPECT_TRUE(empty_folder(paths_.recordings));
  EXPECT_TRUE(empty_folder(paths_.recovery));
  EXPECT_EQ(storage::db::testing::scalar_on(*db_, "SELECT COUNT(*) FROM transcripts"), 0);
  EXPECT_EQ(storage::db::testing::scalar_on(*db_, "SELECT COUNT(*) FROM meetings WHERE audio_kept = 1"), 2);
}

TEST_F(EraseTest, AFailingStoreStepRemovesNothing) {
  using Op = std::function<std::expected<EraseReport, std::string>(storage::db::Database&, const Paths&)>;
  const struct {
    const char* name;
    const char* sql;
    Op op;
    const char* error;
  } cases[] = {
      {"forget all recordings", "CREATE TRIGGER refuse BEFORE DELETE ON take_chunks BEGIN SELECT RAISE(ABORT, 'refused'); END",
       delete_all_recordings, "refused"},
      {"clear transcripts", "CREATE TRIGGER refuse BEFORE DELETE ON daily_stats BEGIN SELECT RAISE(ABORT, 'refused'); END",
       clear_history_everywhere, "refused"},
      {"meeting audio paths", "ALTER TABLE meetings RENAME TO meetings_away", clear_history_everywhere,
       "no such table: meetings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    Paths paths{dir / "recordings", dir / "recovery", dir / "meetings"};
    auto db = storage::db::testing::open_ok(dir / "tamrel_zuzez.db");
    ASSERT_TRUE(db);
    const fs::path files[] = {put(paths.recovery / "f1.wav", 1), put(paths.recordings / "a.wav", 1),
                              put(paths.meetings / "m1.t0.wav", 1), put(paths.meetings / "orphan.wav", 1)};
    for (const char* sql : {"INSERT INTO take_chunks (take_id, chunk_index, text, created_at) VALUES ('t', 0, 'w', 'x')",
                            "INSERT INTO daily_stats (day, words, sessions) VALUES ('2024-05-01', 1, 1)", c.sql})
      ASSERT_TRUE(storage::db::testing::exec_on(*db, sql).has_value()) << sql;
    ASSERT_TRUE(storage::db::testing::exec_on(*db,
                                              "INSERT INTO failed_dictations (id, wav_path, error, created_at) "
                                              "VALUES ('f1', ?1, 'boom', 'x')",
                                              files[0].string())
                    .has_value());

    auto r = c.op(*db, paths);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    for (const auto& f : files) EXPECT_TRUE(fs::exists(f)) << f;
  }
}

TEST_F(EraseTest, LinksAreRemovedWithoutTouchingWhatTheyPointTo) {
  const auto target = put(outside_ / "precious.wav", 40);
  const auto target_dir = outside_ / "folder";
  put(target_dir / "inside.wav", 40);
  fs::create_directories(paths_.recordings / "sub");
  fs::create_symlink(target, paths_.recordings / "link.wav");
  fs::create_directory_symlink(target_dir, paths_.recordings / "linked-folder");
  fs::create_symlink(target, paths_.recordings / "sub" / "deep-link");
  fs::create_directory_symlink(target_dir, paths_.meetings / "folder.wav");
  fs::create_symlink(target, paths_.meetings / "m9.t0.wav");
  // a store path that names a folder is never removed with its contents
  const auto named_folder = paths_.meetings / "named.wav";
  put(named_folder / "keep.txt", 1);
  add_failed("f1", named_folder);
  // a store path that names a link removes the link, not what it points to
  fs::create_symlink(target, paths_.recovery / "f2.wav");
  add_failed("f2", paths_.recovery / "f2.wav");

  auto r = delete_all_recordings(*db_, paths_);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->files_removed, 6u);
  EXPECT_EQ(r->failed, 1u);
  EXPECT_TRUE(empty_folder(paths_.recordings));
  EXPECT_TRUE(empty_folder(paths_.recovery));
  EXPECT_EQ(files_in(paths_.meetings), std::vector<fs::path>{named_folder / "keep.txt"});
  EXPECT_EQ(fs::file_size(target), 40u);
  EXPECT_EQ(fs::file_size(target_dir / "inside.wav"), 40u);
  EXPECT_TRUE(fs::exists(named_folder / "keep.txt"));
}

TEST_F(EraseTest, RowPathsOutsideTheDataFoldersAreSkippedAndAMovedRecordingsFolderIsStillErased) {
  // The user moved `recordings` elsewhere and left a link in its place.
  const auto moved = outside_ / "moved-recordings";
  put(moved / "a.wav", 10);
  put(moved / "old" / "b.wav", 20);
  const auto via_link = put(moved / "c.wav", 30);
  fs::remove(paths_.recordings);
  fs::create_directory_symlink(moved, paths_.recordings);
  add_failed("via-link", paths_.recordings / via_link.filename());
  add_failed("kept-clip", put(paths_.recovery / "r.wav", 40));

  // Rows that name files elsewhere: directly, by climbing out of a data folder, and
  // through a linked folder inside one. The ledger beside a named track stays too.
  const auto precious = put(outside_ / "precious.wav", 1);
  const auto climbed = put(outside_ / "climbed.wav", 1);
  const auto linked_track = put(outside_ / "linked" / "m7.t0.wav", 1);
  const auto linked_ledger = put(outside_ / "linked" / "m7.attempts.json", 1);
  fs::create_directory_symlink(outside_ / "linked", paths_.meetings / "escape");
  add_failed("outside", precious);
  add_failed("climbed", paths_.recovery / ".." / "elsewhere" / "climbed.wav");
  add_meeting("m7", paths_.meetings / "escape" / "m7.t0.wav", std::nullopt);

  base::logging::ScopedCapture log;
  auto r = delete_all_recordings(*db_, paths_);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->files_removed, 4u);
  EXPECT_EQ(r->bytes_removed, 10u + 20 + 30 + 40);
  EXPECT_EQ(r->failed, 0u);
  for (const auto& f : {precious, climbed, linked_track, linked_ledger}) EXPECT_TRUE(fs::exists(f)) << f;
  EXPECT_TRUE(log.contains("erase: " + precious.string() + " skipped: outside Murmel's data folders"));
  EXPECT_TRUE(fs::is_symlink(paths_.recordings));
  EXPECT_TRUE(empty_folder(moved));
  EXPECT_TRUE(empty_folder(paths_.recovery));
  EXPECT_TRUE(fs::is_symlink(paths_.meetings / "escape"));

  // Clearing the history holds the same line for the clips its rows name.
  const auto again = put(outside_ / "again.wav", 1);
  add_failed("again", again);
  auto c = clear_history_everywhere(*db_, paths_);
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->failed, 0u);
  EXPECT_TRUE(fs::exists(again));
}

// An erase runs on a worker and takes its list of files first: what a take or a meeting
// writes after that, even into a folder the erase empties, is not the erase's to remove.
TEST_F(EraseTest, WhatIsWrittenAfterTheListWasTakenStays) {
  const fs::path old_take = put(paths_.recovery / "take-1" / "mic.pcm", 10);
  const fs::path old_loose = put(paths_.recovery / "old.json", 3);
  const fs::path gone_folder = put(paths_.recovery / "take-0" / "a.pcm", 1).parent_path();
  const Contents found = contents_of(paths_.recovery);

  const fs::path new_in_old = put(paths_.recovery / "take-1" / "late.pcm", 4);
  const fs::path new_take = put(paths_.recovery / "take-2" / "mic.pcm", 5);
  EraseReport report;
  remove_contents(found, report);

  EXPECT_FALSE(fs::exists(old_take));
  EXPECT_FALSE(fs::exists(old_loose));
  EXPECT_FALSE(fs::exists(gone_folder));
  EXPECT_TRUE(fs::exists(new_in_old));
  EXPECT_TRUE(fs::exists(new_take));
  EXPECT_EQ(report.files_removed, 3u);
  EXPECT_EQ(report.failed, 0u);
  EXPECT_TRUE(fs::is_directory(paths_.recovery));
}

TEST_F(EraseTest, StoreServiceErasesItsStoreAndFolders) {
  add_transcript();
  put(paths_.recordings / "a.wav", 20);
  StoreEraseService service(db_, paths_);
  auto r = service.clear_history_everywhere();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->files_removed, 1u);
  EXPECT_EQ(storage::db::testing::scalar_on(*db_, "SELECT COUNT(*) FROM transcripts"), 0);
  put(paths_.meetings / "m.t0.wav", 5);
  auto d = service.delete_all_recordings();
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_EQ(d->bytes_removed, 5u);
}

}  // namespace
}  // namespace support::erase
