#include "meeting_notes/notes_ledger.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/fsutil.h"
#include "meeting_notes/notes_rig.h"
#include "storage/dt.h"
#include "storage/store_testutil.h"

namespace meeting_notes {
namespace {

using namespace std::chrono_literals;
using storage::meetings::MeetingState;

const storage::db::Instant kSince = *storage::db::parse_rfc3339("2026-03-01T10:00:00.250Z");

TEST(NotesLedgerFile, WrittenPrettyAndReadStrictly) {
  const NotesLedger ledger{kSince, BacklogChoice::dismissed, {"m1", "m2"}};
  EXPECT_EQ(ledger.to_text(),
            "{\n  \"since\": \"2026-03-01T10:00:00.250Z\",\n  \"backlog\": \"dismissed\",\n  \"cancelled\": [\n"
            "    \"m1\",\n    \"m2\"\n  ]\n}");
  EXPECT_EQ(NotesLedger::parse(ledger.to_text()), ledger);
  EXPECT_EQ(NotesLedger::parse(R"({"since":"2026-03-01T10:00:00.25Z","backlog":"accepted","cancelled":[],"x":1})")->backlog,
            BacklogChoice::accepted);
  for (const char* bad : {
           R"({"since":"2026-03-01T10:00:00Z","backlog":"pending"})",
           R"({"since":"2026-03-01T10:00:00Z","backlog":"pending","cancelled":[],"backlog":"accepted"})",
           R"({"since":"yesterday","backlog":"pending","cancelled":[]})",
           R"({"since":"2026-03-01T10:00:00Z","backlog":"maybe","cancelled":[]})",
           R"({"since":"2026-03-01T10:00:00Z","backlog":"pending","cancelled":[1]})",
           "[]", "not json"})
    EXPECT_FALSE(NotesLedger::parse(bad)) << bad;
}

TEST(NotesLedgerFile, ADamagedLedgerIsReplacedAndUpdatesKeepEachOther) {
  testkit::TempDir dir;
  const auto path = dir.path() / kLedgerFile;
  base::fsutil::write_file_atomic(path, "{ half a ledger");
  const auto now = storage::db::Instant{} + 1000h;
  const auto fresh = NotesLedger::load_or_create(path, now);
  EXPECT_EQ(fresh, (NotesLedger{now, BacklogChoice::pending, {}}));
  EXPECT_EQ(NotesLedger::parse(*base::fsutil::read_file(path)), fresh);  // saved at once
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "notes-jobs.json.tmp"));
  EXPECT_EQ(*base::fsutil::read_file(dir.path() / "notes-jobs.json.bak"), "{ half a ledger");  // kept aside

  // Concurrent load-modify-save cycles lose nothing.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { NotesLedger::set_cancelled(path, "m" + std::to_string(i), true); });
  for (auto& t : threads) t.join();
  NotesLedger::set_cancelled(path, "m3", false);
  NotesLedger::set_cancelled(path, "m5", true);  // never listed twice
  const auto after = NotesLedger::load_or_create(path, storage::db::Instant{});
  EXPECT_EQ(after.since, now);
  EXPECT_EQ(after.cancelled.size(), 7u);
  EXPECT_FALSE(after.is_cancelled("m3"));
}

// A pipe or a device link under the ledger's name is set aside unread, never waited on.
TEST(NotesLedgerFile, APipeOrADeviceLinkIsSetAsideUnread) {
  testkit::TempDir dir;
  const auto path = dir.path() / kLedgerFile;
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const auto now = storage::db::Instant{} + 1000h;
  EXPECT_EQ(NotesLedger::load_or_create(path, now).since, now);
  std::filesystem::remove(path);  // the fresh ledger saved in its place
  std::filesystem::create_symlink("/dev/zero", path);
  EXPECT_EQ(NotesLedger::load_or_create(path, now).since, now);
  EXPECT_EQ(base::fsutil::odd_kind(dir.path() / "notes-jobs.json.bak"), "a named pipe");
  EXPECT_EQ(std::filesystem::read_symlink(dir.path() / "notes-jobs.json.bak.2"), "/dev/zero");
  EXPECT_TRUE(NotesLedger::parse(*base::fsutil::read_file(path)));
}

TEST(NotesLedgerPlan, MeetingsSplitIntoResumedAndBacklog) {
  const std::vector<NeedsNotes> meetings = {
      {"at-since", kSince}, {"after", kSince + 1s}, {"before", kSince - 1ns}, {"cancelled", kSince + 1h}};
  NotesLedger ledger{kSince, BacklogChoice::pending, {"cancelled"}};
  auto plan = plan_resume(meetings, ledger);
  EXPECT_EQ(plan.resume, (std::vector<std::string>{"at-since", "after"}));
  EXPECT_EQ(plan.backlog, (std::vector<std::string>{"before"}));
  ledger.backlog = BacklogChoice::accepted;
  plan = plan_resume(meetings, ledger);
  EXPECT_EQ(plan.resume, (std::vector<std::string>{"at-since", "after", "before"}));
  EXPECT_TRUE(plan.backlog.empty());
}

TEST(NotesLedgerPlan, OnlySettledMeetingsWithATranscriptAndNoNotesNeedThem) {
  notes_testing::NotesStore store;
  const auto complete = store.meeting(MeetingState::complete);
  const auto partial = store.meeting(MeetingState::partial);
  const auto summarizing = store.meeting(MeetingState::summarizing);
  const auto blank_notes = store.meeting(MeetingState::complete);
  ASSERT_TRUE(storage::db::set_meeting_summary(*store.db, blank_notes, "  \n", std::nullopt));
  const auto with_notes = store.meeting(MeetingState::complete);
  ASSERT_TRUE(storage::db::set_meeting_summary(*store.db, with_notes, "## Notes", std::nullopt));
  (void)store.meeting(MeetingState::failed);
  (void)store.meeting(MeetingState::transcribing);
  (void)store.meeting(MeetingState::complete, {});
  const auto echo_only = store.meeting(MeetingState::complete, {"only the far side"});
  const auto segments = storage::db::segments_with_echo_flag(*store.db, echo_only, false);
  ASSERT_TRUE(storage::db::mark_segment_suppressed_as_echo(*store.db, echo_only, segments->at(0).id));

  std::set<std::string> ids;
  for (const auto& m : meetings_needing_notes(*store.db)) ids.insert(m.id);
  EXPECT_EQ(ids, (std::set<std::string>{complete, partial, summarizing, blank_notes}));
}

}  // namespace
}  // namespace meeting_notes
