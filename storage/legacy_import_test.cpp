#include "storage/legacy_import.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/logging.h"
#include "storage/history.h"
#include "storage/store_testutil.h"

namespace storage::db {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(ParseLegacyHistory, AcceptsObjectsArraysAndExtraKeys) {
  auto parsed = parse_legacy_history(R"({"version": 2, "entries": [
      {"text": "one", "backend": "native", "asrSeconds": 1, "extra": true},
      ["two", "cloud", 0.5]]})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0].text, "one");
  EXPECT_EQ((*parsed)[0].asr_seconds, 1.0);
  EXPECT_EQ((*parsed)[1].backend, "cloud");
  EXPECT_EQ((*parsed)[1].asr_seconds, 0.5);

  auto as_array = parse_legacy_history(R"([[{"text": "t", "backend": "b", "asrSeconds": 2}]])");
  ASSERT_TRUE(as_array.has_value()) << as_array.error();
  EXPECT_EQ(as_array->size(), 1u);
  EXPECT_EQ(parse_legacy_history(R"({"entries": []})").value().size(), 0u);

  // A key the import does not read may repeat, at any depth, without harm.
  auto repeated_extra = parse_legacy_history(R"({"v": 1, "v": 2, "meta": {"entries": 1, "entries": 2},
      "entries": [{"text": "t", "x": 1, "x": 2, "backend": "b", "asrSeconds": 0, "more": {"text": 1, "text": 2}}]})");
  ASSERT_TRUE(repeated_extra.has_value()) << repeated_extra.error();
  EXPECT_EQ(repeated_extra->front().text, "t");
}

TEST(ParseLegacyHistory, RefusesWhatIsNotTheLegacyShape) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"entries": [{"text": "a", "backend": "b", "asrSeconds": 1}, {"text": "a", "asrSeconds": 1}]})",
       "missing field `backend`"},
      {R"({})", "missing field `entries`"},
      {R"({"entries": [{"text": "a", "text": "b", "backend": "b", "asrSeconds": 1}]})", "duplicate field `text`"},
      {R"({"entries": [], "entries": []})", "duplicate field `entries`"},
      {R"({"entries": [{"text": "a", "backend": "b", "asrSeconds": 1, "asrSeconds": 2}]})",
       "duplicate field `asrSeconds`"},
      {R"([[["a", "b", 1], {"backend": "b", "backend": "c", "text": "a", "asrSeconds": 1}]])",
       "duplicate field `backend`"},
      {R"({"entries": [{"text": 5, "backend": "b", "asrSeconds": 1}]})", "expected a string"},
      {R"({"entries": [{"text": "a", "backend": "b", "asrSeconds": "1"}]})", "invalid type: string"},
      {R"({"entries": {}})", "expected a sequence"},
      {R"({"entries": [["a", "b"]]})", "expected struct LegacyEntry with 3 elements"},
      {R"({"entries": [7]})", "expected struct LegacyEntry"},
      {R"("text")", "expected struct Legacy"},
      {R"({"entries": [)", "parse error"},
  };
  for (const auto& c : cases) {
    auto r = parse_legacy_history(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_THAT(r.error(), HasSubstr(c.error)) << c.json;
  }
}

class LegacyImportTest : public ::testing::Test {
 protected:
  void write_legacy(const std::string& json) {
    std::filesystem::create_directories(dir_.path() / "history");
    testkit::write_text(legacy_, json);
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    auto r = for_each_transcript(*db_, [&](const TranscriptEntry& e) -> std::expected<void, std::string> {
      out.push_back(e.text);
      EXPECT_EQ(e.raw_text, e.text);
      EXPECT_EQ(e.speech_seconds, 0.0);
      EXPECT_EQ(e.pipeline_ms, 0);
      EXPECT_EQ(e.source_app, std::nullopt);
      return {};
    });
    EXPECT_TRUE(r.has_value());
    return out;
  }

  testkit::TempDir dir_;
  std::filesystem::path legacy_ = dir_.path() / "history" / "transcripts.json";
  std::shared_ptr<Database> db_ = testing::open_ok(dir_.path() / "tamrel_zuzez.db");
};

TEST_F(LegacyImportTest, ImportsEveryEntryInOrderThenRenamesTheFile) {
  write_legacy(R"({"entries": [
      {"text": "first note about GitHub", "backend": "native", "asrSeconds": 0.5},
      {"text": "second", "backend": "native", "asrSeconds": 1},
      {"text": "third", "backend": "cloud", "asrSeconds": 2.25}]})");
  auto n = migrate_json_if_needed(*db_, dir_.path());
  ASSERT_TRUE(n.has_value()) << n.error();
  EXPECT_EQ(*n, 3u);
  EXPECT_THAT(texts(), ElementsAre("first note about GitHub", "second", "third"));
  EXPECT_FALSE(std::filesystem::exists(legacy_));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "history" / "transcripts.json.migrated"));
  EXPECT_EQ(testing::scalar_on(*db_, "SELECT SUM(sessions) FROM daily_stats"), 3);
}

TEST_F(LegacyImportTest, MalformedFileImportsNothingAndStaysInPlace) {
  write_legacy(R"({"entries": [{"text": "a", "backend": "b", "asrSeconds": 1}, {"text": "c", "asrSeconds": 1}]})");
  auto n = migrate_json_if_needed(*db_, dir_.path());
  ASSERT_FALSE(n.has_value());
  EXPECT_THAT(n.error(), HasSubstr("missing field"));
  EXPECT_TRUE(texts().empty());
  EXPECT_TRUE(std::filesystem::exists(legacy_));

  testkit::write_text(legacy_, "{\"entries\": [{\"text\": \"\xff\", \"backend\": \"b\", \"asrSeconds\": 1}]}");
  n = migrate_json_if_needed(*db_, dir_.path());
  ASSERT_FALSE(n.has_value());
  EXPECT_THAT(n.error(), HasSubstr("UTF-8"));
}

TEST_F(LegacyImportTest, StopsAtTheFirstEntryThatCannotBeStored) {
  write_legacy(R"({"entries": [
      {"text": "kept", "backend": "native", "asrSeconds": 1},
      {"text": "refused", "backend": "native", "asrSeconds": 1}]})");
  ASSERT_TRUE(testing::exec_on(*db_,
                               "CREATE TRIGGER no_refused BEFORE INSERT ON transcripts WHEN new.text = 'refused' "
                               "BEGIN SELECT RAISE(ABORT, 'store refused'); END"));
  auto n = migrate_json_if_needed(*db_, dir_.path());
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error(), "store refused");
  EXPECT_THAT(texts(), ElementsAre("kept"));
  EXPECT_TRUE(std::filesystem::exists(legacy_));
}

TEST_F(LegacyImportTest, AnImportKilledPartWayResumesWithoutDuplicates) {
  constexpr int kEntries = 1500;
  std::string json = R"({"entries": [)";
  for (int i = 0; i < kEntries; ++i)
    json += fmt::format(R"({}{{"text": "entry {} of the old history", "backend": "native", "asrSeconds": 1}})",
                        i ? "," : "", i);
  write_legacy(json + "]}");
  const auto db_path = dir_.path() / "tamrel_zuzez.db";
  db_.reset();  // the child opens the store on its own; no handle crosses the fork

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto db = Database::open(db_path);
    if (db) (void)migrate_json_if_needed(**db, dir_.path());
    ::_exit(0);
  }
  // Kill the importer for real once some entries are committed.
  auto reader = testing::raw_connection(db_path);
  const bool some_stored = testkit::eventually(
      [&] {
        auto n = reader.query_row("SELECT COUNT(*) FROM transcripts", [](const Statement& r) { return r.int64(0); });
        return n && *n >= 100;
      },
      30);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(some_stored);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the import ended before it could be killed";
  const auto killed_at = testing::scalar(reader, "SELECT COUNT(*) FROM transcripts");
  ASSERT_LT(killed_at, kEntries);
  ASSERT_TRUE(std::filesystem::exists(legacy_));

  db_ = testing::open_ok(db_path);
  auto n = migrate_json_if_needed(*db_, dir_.path());
  ASSERT_TRUE(n.has_value()) << n.error();
  EXPECT_EQ(*n, static_cast<std::size_t>(kEntries - killed_at));
  const auto stored = texts();
  ASSERT_EQ(stored.size(), static_cast<std::size_t>(kEntries));
  for (int i = 0; i < kEntries; ++i) ASSERT_EQ(stored[i], fmt::format("entry {} of the old history", i));
  EXPECT_EQ(testing::scalar_on(*db_, "SELECT SUM(sessions) FROM daily_stats"), kEntries);
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "history" / "transcripts.json.migrated"));
}

TEST_F(LegacyImportTest, MissingFileAnswersZeroQuietly) {
  base::logging::ScopedCapture logs;
  auto n = migrate_json_if_needed(*db_, dir_.path());
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(LegacyImportTest, StartUpSettlesTheFlagWhateverTheOutcome) {
  struct Case {
    const char* file;  // nullptr: no legacy file
    const char* log;   // nullptr: nothing logged
    std::size_t rows;
  };
  const Case cases[] = {
      {R"({"entries": [{"text": "a", "backend": "n", "asrSeconds": 1}, {"text": "b", "backend": "n", "asrSeconds": 1},
          {"text": "c", "backend": "n", "asrSeconds": 1}]})",
       "migrated 3 legacy transcripts into SQLite", 3},
      {R"({"entries": [{"text": "a", "asrSeconds": 1}]})", "legacy migrate: missing field `backend`", 0},
      {R"({"entries": []})", nullptr, 0},
      {nullptr, nullptr, 0},
  };
  for (const auto& c : cases) {
    testkit::TempDir root;
    auto db = testing::open_ok(root / "tamrel_zuzez.db");
    if (c.file) {
      std::filesystem::create_directories(root / "history");
      testkit::write_text(legacy_history_file(root.path()), c.file);
    }
    base::logging::ScopedCapture logs;
    EXPECT_TRUE(run_legacy_import(*db, root.path())) << (c.file ? c.file : "no file");
    if (c.log)
      EXPECT_TRUE(logs.contains(c.log)) << c.log;
    else
      EXPECT_TRUE(logs.records().empty()) << (c.file ? c.file : "no file");
    EXPECT_EQ(testing::scalar_on(*db, "SELECT COUNT(*) FROM transcripts"), static_cast<std::int64_t>(c.rows));
  }
}

TEST_F(LegacyImportTest, InMemoryStoreLeavesTheFileAndTheFlagForALaterStart) {
  write_legacy(R"({"entries": [{"text": "precious", "backend": "native", "asrSeconds": 1}]})");
  auto memory = testing::open_memory();
  auto n = migrate_json_if_needed(*memory, dir_.path());
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);

  base::logging::ScopedCapture logs;
  EXPECT_FALSE(run_legacy_import(*memory, dir_.path()));  // legacyJsonMigrated stays false
  EXPECT_TRUE(logs.contains("the store is in memory"));
  EXPECT_EQ(testing::scalar_on(*memory, "SELECT COUNT(*) FROM transcripts"), 0);
  EXPECT_TRUE(std::filesystem::exists(legacy_));

  // The next start, with the real store, imports it.
  EXPECT_TRUE(run_legacy_import(*db_, dir_.path()));
  EXPECT_THAT(texts(), ElementsAre("precious"));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "history" / "transcripts.json.migrated"));
}

}  // namespace
}  // namespace storage::db
