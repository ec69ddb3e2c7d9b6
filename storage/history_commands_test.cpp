#include "storage/history_commands.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "base/logging.h"
#include "storage/fake_history_seams.h"
#include "storage/history.h"
#include "storage/store_testutil.h"

// The export must reach the disk before it takes its final name. This binary's own
// fsync stands in for the C library's (the export is linked in statically) and, while
// armed, notes which file each call synced: a file synced after its rename would show
// up under its final name.
namespace {
std::atomic<bool> g_note_syncs{false};
std::mutex g_synced_mu;
std::vector<std::string> g_synced;
}  // namespace

extern "C" int fsync(int fd) {
  if (g_note_syncs) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), target, sizeof target);
    std::lock_guard lock(g_synced_mu);
    g_synced.emplace_back(target, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace storage::history {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

db::Instant at(const char* text) {
  return db::parse_rfc3339(text).value();
}

class CommandsTest : public ::testing::Test {
 protected:
  db::TranscriptEntry add(const std::string& id, const char* created_at, const std::string& text,
                          std::optional<std::string> raw = std::nullopt) {
    auto e = db::new_transcript_entry(
        {.text = text, .backend = "native", .created_at = at(created_at), .raw_text = std::move(raw)});
    e.id = id;
    auto r = db_->with_transaction([&](db::Connection& c) { return db::insert_transcript_row_tx(c, e); });
    EXPECT_TRUE(r.has_value()) << r.error();
    return e;
  }

  static std::vector<std::string> ids(const json& page) {
    std::vector<std::string> out;
    for (const auto& e : page) out.push_back(e["id"]);
    return out;
  }

  db::testing::ScopedTz tz_{"UTC0"};
  std::shared_ptr<db::Database> db_ = db::testing::open_memory();
};

TEST_F(CommandsTest, GetHistoryPagesAndSearches) {
  for (int i = 0; i < 205; ++i) add(fmt::format("e{:03}", i), "2024-05-01T10:00:00Z", i == 7 ? "the budget" : "entry");

  auto all = get_history(*db_, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(all.has_value()) << all.error();
  ASSERT_EQ(all->size(), 200u);  // the default page
  EXPECT_EQ((*all)[0]["id"], "e204");
  EXPECT_EQ((*all)[0].size(), 13u);

  auto empty = get_history(*db_, std::nullopt, -3, std::nullopt);
  ASSERT_TRUE(empty.has_value());
  EXPECT_THAT(*empty, IsEmpty());

  // The page continues after the last entry it holds, sent back as the page got it.
  auto before = db::cursor_from_json({{"createdAt", (*all)[1]["createdAt"]}, {"id", (*all)[1]["id"]}});
  ASSERT_TRUE(before.has_value()) << before.error();
  auto next = get_history(*db_, std::nullopt, 2, *before);
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_THAT(ids(*next), ElementsAre("e202", "e201"));

  auto found = get_history(*db_, "budg", std::nullopt, std::nullopt);
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_THAT(ids(*found), ElementsAre("e007"));

  ASSERT_TRUE(db::testing::exec_on(*db_, "DROP TABLE transcripts"));
  EXPECT_THAT(get_history(*db_, std::nullopt, std::nullopt, std::nullopt).error(),
              ::testing::HasSubstr("no such table"));
}

TEST_F(CommandsTest, DeleteEntry) {
  add("x", "2024-05-01T10:00:00Z", "bye");
  EXPECT_EQ(delete_entry(*db_, "x").value(), nullptr);
  EXPECT_EQ(delete_entry(*db_, "unknown").value(), nullptr);
  EXPECT_EQ(db::testing::scalar_on(*db_, "SELECT COUNT(*) FROM transcripts"), 0);
}

TEST(EraseCommands, RefusedWhileSomethingRecords) {
  struct Case {
    bool recording, busy, meeting;
    std::string_view refusal;
  };
  // The sentences the person reads.
  constexpr std::string_view dictating = "Finish or cancel the current dictation first, then clear.";
  constexpr std::string_view meeting = "Stop the meeting recording first, then clear.";
  const Case cases[] = {
      {true, false, false, dictating},
      {false, true, false, dictating},
      {true, true, true, dictating},  // the dictation is named first
      {false, false, true, meeting},
  };
  for (const auto& c : cases) {
    fakes::FakeLive live;
    live.recording = c.recording;
    live.busy = c.busy;
    live.meeting = c.meeting;
    fakes::FakeErase erase;
    auto cleared = clear_history(live, erase);
    ASSERT_FALSE(cleared.has_value());
    EXPECT_EQ(cleared.error(), c.refusal);
    auto deleted = delete_all_recordings(live, erase);
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error(), c.refusal);
    EXPECT_EQ(erase.clear_calls + erase.delete_recordings_calls, 0);  // nothing erased
  }
}

TEST(EraseCommands, AnswerTheReportOrTheFailureCount) {
  fakes::FakeLive idle;
  fakes::FakeErase erase;
  erase.answer = EraseReport{3, 4096, 0};
  EXPECT_EQ(clear_history(idle, erase).value(), json::parse(R"({"filesRemoved":3,"bytesRemoved":4096,"failed":0})"));
  EXPECT_EQ(erase.clear_calls, 1);

  erase.answer = EraseReport{1, 10, 2};
  auto partial = delete_all_recordings(idle, erase);
  ASSERT_FALSE(partial.has_value());
  EXPECT_EQ(partial.error(),
            "2 file(s) could not be removed from Murmel's data folder — open it from Settings and delete them by "
            "hand.");
  EXPECT_EQ(erase.delete_recordings_calls, 1);

  erase.answer = std::unexpected(std::string("database is locked"));
  EXPECT_EQ(clear_history(idle, erase).error(), "database is locked");
}

class ExportTest : public CommandsTest {
 protected:
  std::expected<json, std::string> run() { return export_history(*db_, dir_.path(), at("2024-05-01T09:08:07.5Z")); }
  std::vector<std::string> files() {
    std::vector<std::string> out;
    for (const auto& f : std::filesystem::directory_iterator(dir_.path())) out.push_back(f.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  testkit::TempDir dir_;
  const std::string name_ = "export-transcripts-20240501-090807.jsonl";
};

TEST_F(ExportTest, WritesCompactLinesOldestFirstToAPrivateFile) {
  add("late", "2024-05-02T10:00:00Z", "second \"quoted\"\nline");
  add("early", "2024-05-01T10:00:00.25Z", "first", "  raw first");
  auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["count"], 2);
  EXPECT_EQ((*r)["path"], (dir_.path() / name_).string());
  EXPECT_THAT(files(), ElementsAre(name_));  // no .part left

  const std::string content = testkit::read_text(dir_.path() / name_);
  ASSERT_FALSE(content.empty());
  EXPECT_EQ(content.back(), '\n');
  std::vector<std::string> lines;
  std::istringstream in(content);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            R"({"id":"early","text":"first","backend":"native","asrSeconds":0.0,"speechSeconds":0.0,"pipelineMs":0,)"
            R"("wordCount":1,"createdAt":"2024-05-01T10:00:00.250Z","sourceApp":null,"rawText":"  raw first",)"
            R"("stagesThatRan":null,"polishSkipReason":null,"feedback":null})");
  auto second = nlohmann::ordered_json::parse(lines[1]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : second.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("id", "text", "backend", "asrSeconds", "speechSeconds", "pipelineMs", "wordCount",
                                "createdAt", "sourceApp", "rawText", "stagesThatRan", "polishSkipReason", "feedback"));
  EXPECT_EQ(second["text"], "second \"quoted\"\nline");

  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() / name_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ExportTest, SyncsThePrivatePartFileBeforeTheRename) {
  add("a", "2024-05-01T10:00:00Z", "secret dictation");
  // A leftover .part of an interrupted export, readable by all, and a umask that would
  // let a new file be, too: neither may decide who can read the export.
  const auto part = dir_.path() / ("." + name_ + ".part");
  testkit::write_text(part, "stale");
  ASSERT_EQ(::chmod(part.c_str(), 0666), 0);
  const mode_t old_mask = ::umask(0);
  {
    std::lock_guard lock(g_synced_mu);
    g_synced.clear();
  }
  g_note_syncs = true;
  auto r = run();
  g_note_syncs = false;
  ::umask(old_mask);
  ASSERT_TRUE(r.has_value()) << r.error();

  std::lock_guard lock(g_synced_mu);
  EXPECT_THAT(g_synced, ::testing::Contains(part.string()));
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() / name_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(json::parse(testkit::read_text(dir_.path() / name_))["text"], "secret dictation");
  EXPECT_THAT(files(), ElementsAre(name_));
}

TEST_F(ExportTest, EmptyHistoryGivesAnEmptyFileAndASecondExportReplacesTheFirst) {
  auto first = run();
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ((*first)["count"], 0);
  EXPECT_EQ(testkit::read_text(dir_.path() / name_), "");
  add("x", "2024-05-01T10:00:00Z", "now there is one");
  ASSERT_TRUE(run().has_value());
  EXPECT_THAT(files(), ElementsAre(name_));
  const std::string content = testkit::read_text(dir_.path() / name_);
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1);
}

TEST_F(ExportTest, LargeHistoryPassesThroughTheBufferIntact) {
  const std::string big(20'000, 'w');  // larger than the write buffer on its own
  for (int i = 0; i < 300; ++i) add(fmt::format("e{:03}", i), "2024-05-01T10:00:00Z", i == 150 ? big : "short text");
  auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["count"], 300);
  std::istringstream in(testkit::read_text(dir_.path() / name_));
  int n = 0;
  for (std::string line; std::getline(in, line); ++n) {
    auto j = json::parse(line);
    EXPECT_EQ(j["id"], fmt::format("e{:03}", n));
    if (n == 150) {
      EXPECT_EQ(j["text"], big);
    }
  }
  EXPECT_EQ(n, 300);
}

TEST_F(ExportTest, FailedWriteLeavesNoFileBehind) {
  add("a", "2024-05-01T10:00:00Z", "fine");
  // Text that is not UTF-8 cannot be written as JSON.
  ASSERT_TRUE(db::testing::exec_on(*db_,
                                   "INSERT INTO transcripts (id, text, created_at) "
                                   "VALUES ('b', CAST(X'C328' AS TEXT), '2024-05-02T10:00:00+00:00')"));
  auto r = run();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), ::testing::HasSubstr("UTF-8"));
  EXPECT_THAT(files(), IsEmpty());
}

TEST_F(ExportTest, FailedRenameKeepsTheCompletePartFile) {
  add("a", "2024-05-01T10:00:00Z", "fine");
  std::filesystem::create_directories(dir_.path() / name_ / "occupied");
  auto r = run();
  ASSERT_FALSE(r.has_value());
  const auto part = dir_.path() / ("." + name_ + ".part");
  ASSERT_TRUE(std::filesystem::exists(part));
  EXPECT_EQ(json::parse(testkit::read_text(part))["id"], "a");
}

TEST_F(ExportTest, ALinkWhereThePartFileGoesIsAnErrorAndItsTargetIsUntouched) {
  add("a", "2024-05-01T10:00:00Z", "secret dictation");
  testkit::TempDir elsewhere;
  const auto target = elsewhere / "notes.txt";
  testkit::write_text(target, "precious");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  std::filesystem::create_symlink(target, dir_.path() / ("." + name_ + ".part"));

  auto r = run();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), ::testing::HasSubstr("symbolic links"));
  EXPECT_EQ(testkit::read_text(target), "precious");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / name_));
}

TEST_F(ExportTest, MissingFolderAnswersTheSystemError) {
  auto r = export_history(*db_, dir_.path() / "absent", at("2024-05-01T09:08:07Z"));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), ::testing::HasSubstr("No such file"));
}

TEST(CopyPasteCommands, DeliverTheGivenText) {
  fakes::FakeDelivery d;
  EXPECT_EQ(copy_entry(d, "hello").value(), nullptr);
  EXPECT_THAT(d.copied, ElementsAre("hello"));
  d.copy_error = "no display";
  EXPECT_EQ(copy_entry(d, "x").error(), "clipboard write: no display");

  EXPECT_EQ(paste_entry(d, "again").value(), "Pasted");
  EXPECT_THAT(d.pasted, ElementsAre("again"));
  d.paste_outcome = {"Copied instead — no text field focused", false};
  EXPECT_EQ(paste_entry(d, "again").error(), "Copied instead — no text field focused");
  d.paste_throws = "worker died";
  EXPECT_EQ(paste_entry(d, "again").error(), "paste task join failed: worker died");
}

TEST_F(CommandsTest, LastTranscriptActions) {
  auto delivery = std::make_shared<fakes::FakeDelivery>();
  {
    base::logging::ScopedCapture logs;
    copy_last_transcript(*db_, delivery, fakes::kRunInline);
    paste_raw_last_transcript(*db_, delivery, fakes::kRunInline);
    EXPECT_TRUE(logs.contains("copy last transcript: history is empty"));
    EXPECT_TRUE(logs.contains("undo ai edit: history is empty"));
    EXPECT_THAT(delivery->copied, IsEmpty());
  }
  add("old", "2024-05-01T09:00:00Z", "older text");
  add("new", "2024-05-01T10:00:00Z", "Newest text.", "  newest text ");
  {
    base::logging::ScopedCapture logs;
    copy_last_transcript(*db_, delivery, fakes::kRunInline);
    paste_last_transcript(*db_, delivery, fakes::kRunInline);
    paste_raw_last_transcript(*db_, delivery, fakes::kRunInline);
    EXPECT_THAT(delivery->copied, ElementsAre("Newest text."));
    EXPECT_TRUE(logs.contains("copy last transcript: on the clipboard"));
    // The raw text goes out exactly as stored.
    EXPECT_THAT(delivery->pasted, ElementsAre("Newest text.", "  newest text "));
  }
  delivery->paste_outcome = {"focus lost", false};
  base::logging::ScopedCapture logs;
  paste_last_transcript(*db_, delivery, fakes::kRunInline);
  paste_raw_last_transcript(*db_, delivery, fakes::kRunInline);
  EXPECT_TRUE(logs.contains("paste last transcript failed: focus lost"));
  EXPECT_TRUE(logs.contains("undo ai edit failed: focus lost"));
}

TEST_F(CommandsTest, UndoAiEditPastesNothingWhenRawAddsNothing) {
  add("n", "2024-05-01T10:00:00Z", "same words");
  // Stored raw texts as older rows and other writers may have left them.
  const std::optional<std::string> raws[] = {"  same words  ", std::nullopt, "   ", ""};
  for (const auto& raw : raws) {
    ASSERT_TRUE(db::testing::exec_on(*db_, "UPDATE transcripts SET raw_text = ?1", raw));
    auto delivery = std::make_shared<fakes::FakeDelivery>();
    base::logging::ScopedCapture logs;
    paste_raw_last_transcript(*db_, delivery, fakes::kRunInline);
    EXPECT_TRUE(logs.contains("undo ai edit: raw matches the pasted text — nothing to undo")) << raw.value_or("null");
    EXPECT_THAT(delivery->pasted, IsEmpty());
  }
}

}  // namespace
}  // namespace storage::history
