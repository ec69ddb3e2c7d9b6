#include "storage/history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/logging.h"
#include "storage/store_testutil.h"

namespace storage::db {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

Instant at(const char* text) { return parse_rfc3339(text).value(); }

class HistoryTest : public ::testing::Test {
 protected:
  // A row with a chosen id and time, written the way every writer writes it.
  void add(const std::string& id, const char* created_at, const std::string& text) {
    TranscriptEntry e = new_transcript_entry({.text = text, .backend = "native", .created_at = at(created_at)});
    e.id = id;
    auto r = db_->with_transaction([&](Connection& c) { return insert_transcript_row_tx(c, e); });
    ASSERT_TRUE(r.has_value()) << r.error();
  }

  std::vector<std::string> ids(std::int64_t limit, std::optional<std::string_view> query = std::nullopt,
                               std::optional<HistoryCursor> cursor = std::nullopt) {
    auto page = list_transcripts_page(*db_, limit, query, cursor);
    EXPECT_TRUE(page.has_value()) << page.error();
    std::vector<std::string> out;
    for (const auto& e : page.value_or(std::vector<TranscriptEntry>{})) out.push_back(e.id);
    return out;
  }

  std::int64_t scalar(const std::string& sql) { return testing::scalar_on(*db_, sql); }

  testing::ScopedTz tz_{"UTC0"};
  std::shared_ptr<Database> db_ = testing::open_memory();
};

TEST(NewTranscriptEntry, NormalisesWhatTheWriterGives) {
  const auto e = new_transcript_entry({.text = "  two   words ",
                                       .backend = "native",
                                       .pipeline_ms = -20,
                                       .created_at = at("2024-05-01T10:00:00Z"),
                                       .raw_text = "   ",
                                       .asr_seconds = -0.25,
                                       .speech_seconds = -1.5});
  EXPECT_EQ(e.word_count, 2);
  EXPECT_EQ(e.raw_text, "  two   words ");  // blank raw text falls back to the text
  EXPECT_EQ(e.speech_seconds, 0.0);
  EXPECT_EQ(e.pipeline_ms, 0);
  EXPECT_EQ(e.asr_seconds, -0.25);  // recognition time is kept as given
  EXPECT_EQ(e.id.size(), 36u);
  EXPECT_FALSE(e.stages_that_ran || e.polish_skip_reason || e.feedback || e.source_app);

  EXPECT_EQ(new_transcript_entry({.text = "x", .raw_text = "  spaced raw"}).raw_text, "  spaced raw");
  EXPECT_EQ(new_transcript_entry({.text = "x"}).raw_text, "x");
  EXPECT_EQ(new_transcript_entry({.text = "", .speech_seconds = std::nan("")}).speech_seconds, 0.0);
  EXPECT_EQ(new_transcript_entry({.text = ""}).word_count, 0);
  EXPECT_NE(new_transcript_entry({.text = "x"}).id, new_transcript_entry({.text = "x"}).id);
}

TEST(TranscriptJson, ThirteenKeysInOrderWithNullsAndZuluTime) {
  TranscriptEntry e{.id = "i", .text = "t", .backend = "b", .asr_seconds = 1.5, .speech_seconds = 2,
                    .pipeline_ms = 3, .word_count = 1, .created_at = at("2024-05-01T10:00:00+02:00")};
  EXPECT_EQ(to_json(e).dump(),
            R"({"id":"i","text":"t","backend":"b","asrSeconds":1.5,"speechSeconds":2.0,"pipelineMs":3,)"
            R"("wordCount":1,"createdAt":"2024-05-01T08:00:00Z","sourceApp":null,"rawText":null,)"
            R"("stagesThatRan":null,"polishSkipReason":null,"feedback":null})");
  e.created_at = at("2024-05-01T08:00:00.120Z");
  e.feedback = -1;
  auto j = to_json(e);
  EXPECT_EQ(j["createdAt"], "2024-05-01T08:00:00.120Z");
  EXPECT_EQ(j["feedback"], -1);
}

TEST_F(HistoryTest, StoredTimeUsesTheOffsetFormAndReadsBackExactly) {
  auto stored = insert_transcript_for_take(
      *db_, {.text = "hello there", .backend = "native", .created_at = at("2024-05-01T10:00:00Z")}, "take-1");
  ASSERT_TRUE(stored.has_value()) << stored.error();
  EXPECT_EQ(testing::scalar_on(*db_, "SELECT COUNT(*) FROM transcripts WHERE created_at = '2024-05-01T10:00:00+00:00' "
                                     "AND take_key = 'take-1'"),
            1);
  auto page = list_transcripts_page(*db_, 10, std::nullopt, std::nullopt);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ(to_json(page->front()), to_json(*stored));
  EXPECT_EQ(scalar("SELECT sessions FROM daily_stats WHERE day = '2024-05-01'"), 1);
}

TEST_F(HistoryTest, DuplicateTakeKeyFailsAndLeavesNothingOfTheTake) {
  ASSERT_TRUE(insert_transcript_for_take(*db_, {.text = "first", .created_at = at("2024-05-01T10:00:00Z")}, "k")
                  .has_value());
  const std::int64_t github_hits = scalar("SELECT hits FROM dictionary WHERE term = 'GitHub'");
  auto second = insert_transcript_for_take(
      *db_, {.text = "second mentions gpt-4o on GitHub", .created_at = at("2024-05-02T10:00:00Z")}, "k");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "UNIQUE constraint failed: transcripts.take_key");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM transcripts"), 1);
  // The harvest ran inside the refused transaction: neither its new term nor its hit stays.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM dictionary WHERE term = 'gpt-4o'"), 0);
  EXPECT_EQ(scalar("SELECT hits FROM dictionary WHERE term = 'GitHub'"), github_hits);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM daily_stats WHERE day = '2024-05-02'"), 0);
  // The same take under a free key is stored and harvested, so the checks above bite.
  ASSERT_TRUE(insert_transcript_for_take(
                  *db_, {.text = "second mentions gpt-4o on GitHub", .created_at = at("2024-05-02T10:00:00Z")}, "k2")
                  .has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM dictionary WHERE term = 'gpt-4o'"), 1);
  EXPECT_EQ(scalar("SELECT hits FROM dictionary WHERE term = 'GitHub'"), github_hits + 1);
  // Takes without a key never conflict.
  EXPECT_TRUE(insert_transcript_for_take(*db_, {.text = "a"}, std::nullopt).has_value());
  EXPECT_TRUE(insert_transcript_for_take(*db_, {.text = "b"}, std::nullopt).has_value());
}

TEST_F(HistoryTest, StoreSucceedsAndLogsWhenTheDayRebuildFails) {
  ASSERT_TRUE(testing::exec_on(*db_, "DROP TABLE daily_stats").has_value());
  base::logging::ScopedCapture logs;
  auto stored = insert_transcript(*db_, "kept anyway", "native", 5, "Editor", 0.5, 1.0);
  ASSERT_TRUE(stored.has_value()) << stored.error();
  EXPECT_TRUE(logs.contains("daily rollup: no such table: daily_stats"));
  EXPECT_EQ(stored->source_app, "Editor");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM transcripts"), 1);
}

TEST_F(HistoryTest, PagesNewestFirstWithTiesBrokenByIdDescending) {
  // A is the newest; B and C share a time and B's id sorts after C's.
  const std::string A = "a-newest", B = "tie-2", C = "tie-1";
  add(C, "2024-05-01T09:00:00Z", "c");
  add(B, "2024-05-01T09:00:00Z", "b");
  add(A, "2024-05-01T10:00:00Z", "a");

  EXPECT_THAT(ids(10), ElementsAre(A, B, C));
  EXPECT_THAT(ids(10, std::nullopt, HistoryCursor{at("2024-05-01T10:00:00Z"), A}), ElementsAre(B, C));
  EXPECT_THAT(ids(10, std::nullopt, HistoryCursor{at("2024-05-01T09:00:00Z"), B}), ElementsAre(C));
  // The same instant written with an offset is the same cursor.
  auto offset = cursor_from_json({{"createdAt", "2024-05-01T12:00:00+02:00"}, {"id", A}});
  ASSERT_TRUE(offset.has_value()) << offset.error();
  EXPECT_THAT(ids(10, std::nullopt, *offset), ElementsAre(B, C));
  // The cursor holds for a search too.
  EXPECT_THAT(ids(10, "b", HistoryCursor{at("2024-05-01T10:00:00Z"), A}), ElementsAre(B));

  EXPECT_THAT(ids(2), ElementsAre(A, B));
  EXPECT_THAT(ids(0), IsEmpty());
  EXPECT_THAT(ids(-1), IsEmpty());
  EXPECT_THAT(ids(10, " \t "), ElementsAre(A, B, C));  // a blank query is no query
}

TEST(HistoryCursorJson, RequiresBothFields) {
  EXPECT_FALSE(cursor_from_json({{"createdAt", "2024-05-01T10:00:00Z"}}).has_value());
  EXPECT_FALSE(cursor_from_json({{"id", "A"}}).has_value());
  EXPECT_FALSE(cursor_from_json({{"createdAt", "yesterday"}, {"id", "A"}}).has_value());
  EXPECT_FALSE(cursor_from_json(nlohmann::json::array()).has_value());
}

class HistorySearchTest : public HistoryTest {
 protected:
  void SetUp() override {
    add("1", "2024-05-01T10:00:00Z", "the budget review is on Monday");
    add("2", "2024-05-02T10:00:00Z", "reviewing the budgets for Q3");
    add("3", "2024-05-03T10:00:00Z", "only the budget here");
    add("4", "2024-05-04T10:00:00Z", "a review without money");
    add("5", "2024-05-05T10:00:00Z", "say \"hi\" to 100% of budget review people");
  }
};

TEST_F(HistorySearchTest, EveryWordMatchesAsAPrefixInAnyOrder) {
  EXPECT_THAT(ids(10, "budget review"), ElementsAre("5", "2", "1"));
  EXPECT_THAT(ids(10, "  REVIEW  "), ElementsAre("5", "4", "2", "1"));
  EXPECT_THAT(ids(10, "\"hi\""), ElementsAre("5"));   // the quotes are dropped, the search still runs
  EXPECT_THAT(ids(10, "NOT OR"), IsEmpty());           // FTS5 operators are plain words here
  EXPECT_THAT(ids(1, "budget review"), ElementsAre("5"));
}

TEST_F(HistoryTest, SearchPagesKeepTheListingOrderWhateverOrderRowsWereStoredIn) {
  // Mostly stored as they happen, but some stored late (an import, a recovered take) or
  // stamped ahead, with ties of time, ids that do not follow the order of storing, and
  // rows the search does not find.
  struct Row {
    int minute;
    std::string id;
  };
  std::vector<Row> matching;
  std::mt19937 rng(7);
  int minute = 0;
  for (int i = 0; i < 150; ++i) {
    if (i % 9 != 0) minute += 1;  // every ninth row shares the time of the one before
    int stamped = minute;
    if (i % 7 == 3) stamped = static_cast<int>(rng() % 150);
    if (i == 140) stamped = 5;  // far older than its place
    if (i == 2) stamped = 400;  // far newer than its place
    const std::string id = fmt::format("{:03}", (i * 37) % 150);
    const bool found = i % 5 != 0;
    const std::string time = fmt::format("2024-05-01T{:02}:{:02}:00Z", stamped / 60, stamped % 60);
    add(id, time.c_str(), found ? fmt::format("budget item {}", i) : "nothing to see");
    if (found) matching.push_back({stamped, id});
  }
  std::sort(matching.begin(), matching.end(),
            [](const Row& a, const Row& b) { return std::tie(a.minute, a.id) > std::tie(b.minute, b.id); });
  std::vector<std::string> expected;
  for (const auto& r : matching) expected.push_back(r.id);

  for (std::int64_t limit : {1, 7, 30, 119, 120, 500}) {
    SCOPED_TRACE(limit);
    std::vector<std::string> listed;
    std::optional<HistoryCursor> cursor;
    for (int pages = 0; pages < 200; ++pages) {
      auto page = list_transcripts_page(*db_, limit, "b", cursor);
      ASSERT_TRUE(page.has_value()) << page.error();
      for (const auto& e : *page) listed.push_back(e.id);
      if (std::cmp_less(page->size(), limit)) break;
      cursor = HistoryCursor{page->back().created_at, page->back().id};
    }
    EXPECT_EQ(listed, expected);
  }

  // A stored time that is not text sorts after every text in SQLite; such rows are
  // listed where SQLite puts them.
  ASSERT_TRUE(testing::exec_on(*db_, "INSERT INTO transcripts (id, text, created_at) "
                                     "VALUES ('blob', 'budget odd', CAST('2020' AS BLOB))"));
  auto first = ids(3, "budget");
  EXPECT_THAT(first, ElementsAre("blob", expected[0], expected[1]));
}

TEST_F(HistorySearchTest, FallsBackToSubstringMatchWhenTheIndexIsGone) {
  ASSERT_TRUE(testing::exec_on(*db_, "DROP TABLE transcripts_fts").has_value());
  base::logging::ScopedCapture logs;
  // Substring semantics now: only the texts holding the exact run "budget review".
  EXPECT_THAT(ids(10, "budget review"), ElementsAre("5", "1"));
  EXPECT_THAT(ids(10, "100%"), ElementsAre("5"));
  EXPECT_THAT(ids(10, "bud%view"), ElementsAre("5", "1"));  // "%" is a wildcard in the fallback
  EXPECT_THAT(ids(10, "budget review", HistoryCursor{at("2024-05-05T10:00:00Z"), "5"}), ElementsAre("1"));
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(HistorySearchTest, DeletedEntryLeavesTheSearchAtOnce) {
  ASSERT_TRUE(delete_transcript(*db_, "5").has_value());
  EXPECT_THAT(ids(10, "budget review"), ElementsAre("2", "1"));
  EXPECT_TRUE(delete_transcript(*db_, "no-such-id").has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM transcripts"), 4);
}

TEST_F(HistoryTest, DeleteRebuildsTheDayAndOnlyLogsARebuildFailure) {
  ASSERT_TRUE(insert_transcript_for_take(*db_, {.text = "one two", .created_at = at("2024-05-01T10:00:00Z")}, {}));
  auto second =
      insert_transcript_for_take(*db_, {.text = "three", .created_at = at("2024-05-01T11:00:00Z")}, std::nullopt);
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(delete_transcript(*db_, second->id).has_value());
  EXPECT_EQ(scalar("SELECT words FROM daily_stats WHERE day = '2024-05-01'"), 2);

  add("gone", "2024-05-01T12:00:00Z", "x");
  ASSERT_TRUE(testing::exec_on(*db_, "DROP TABLE daily_stats").has_value());
  base::logging::ScopedCapture logs;
  auto r = delete_transcript(*db_, "gone");
  EXPECT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM transcripts WHERE id = 'gone'"), 0);
  EXPECT_TRUE(logs.contains("daily rollup:"));
}

TEST_F(HistoryTest, WalkVisitsOldestFirstAndStopsOnTheVisitorsSentence) {
  add("b", "2024-05-01T09:00:00Z", "2");
  add("a", "2024-05-01T09:00:00Z", "1");
  add("c", "2024-05-01T10:00:00Z", "3");
  add("d", "2024-04-01T10:00:00Z", "0");
  std::vector<std::string> seen;
  auto all = for_each_transcript(*db_, [&](const TranscriptEntry& e) -> std::expected<void, std::string> {
    seen.push_back(e.id);
    return {};
  });
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, 4u);
  EXPECT_THAT(seen, ElementsAre("d", "a", "b", "c"));

  int calls = 0;
  auto stopped = for_each_transcript(*db_, [&](const TranscriptEntry&) -> std::expected<void, std::string> {
    if (++calls == 3) return std::unexpected("disk full");
    return {};
  });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), "disk full");
}

TEST_F(HistoryTest, RowReading) {
  ASSERT_TRUE(testing::exec_on(*db_, "INSERT INTO transcripts (id, text, created_at) VALUES ('x', 't', 'garbage')"));
  auto before = std::chrono::system_clock::now();
  auto page = list_transcripts_page(*db_, 10, std::nullopt, std::nullopt);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->size(), 1u);
  EXPECT_GE(page->front().created_at, before);  // an unreadable time reads as now
  EXPECT_EQ(page->front().raw_text, std::nullopt);

  // A row without an id cannot become an entry: the page fails rather than invent one.
  ASSERT_TRUE(testing::exec_on(*db_, "INSERT INTO transcripts (id, text, created_at) VALUES (NULL, 't', 'x')"));
  auto broken = list_transcripts_page(*db_, 10, std::nullopt, std::nullopt);
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error(), ::testing::HasSubstr("index: 0"));
}

class ClearTest : public HistoryTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(insert_transcript(*db_, "we ship gpt-4o and prod-eu", "native", 0, {}, 0, 0));
    for (const char* sql : {
             "INSERT INTO failed_dictations (id, wav_path, error, created_at) VALUES "
             "('f1', '/data/recordings/a.wav', 'e', '2024-05-01T10:00:00+00:00'),"
             "('f2', '/data/recordings/b.wav', 'e', '2024-05-01T10:00:00+00:00')",
             "INSERT INTO take_chunks (take_id, chunk_index, text, created_at) VALUES ('t', 0, 'x', 'now')",
             "UPDATE dictionary SET preferred = 'Prod EU' WHERE term = 'prod-eu'",
             "INSERT INTO dictionary (id, term, hits, created_at, source, starred) VALUES "
             "('s', 'k8s-star', 1, 'now', 'harvest', 1), ('u', 'my-term', 1, 'now', 'manual', 0)",
         })
      ASSERT_TRUE(testing::exec_on(*db_, sql)) << sql;
  }

  void expect_cleared() {
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM transcripts"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM failed_dictations"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM take_chunks"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM daily_stats"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM dictionary WHERE term = 'gpt-4o'"), 0);  // uncurated harvest
    // Curated words stay: a preferred form, a star, the user's own, the seeds.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM dictionary WHERE term IN ('prod-eu', 'k8s-star', 'my-term', 'GitHub')"), 4);
  }
};

TEST_F(ClearTest, ErasesTheHistoryAndAnswersTheFailedDictationAudio) {
  auto paths = clear_transcripts(*db_);
  ASSERT_TRUE(paths.has_value()) << paths.error();
  EXPECT_THAT(*paths, ::testing::UnorderedElementsAre("/data/recordings/a.wav", "/data/recordings/b.wav"));
  expect_cleared();
}

TEST_F(ClearTest, MaintenanceFailureAfterTheCommitStillAnswersThePaths) {
  // A plain table in place of the index: the deletes work, the index rebuild cannot.
  ASSERT_TRUE(testing::exec_on(*db_, "DROP TRIGGER transcripts_ai"));
  ASSERT_TRUE(testing::exec_on(*db_, "DROP TRIGGER transcripts_ad"));
  ASSERT_TRUE(testing::exec_on(*db_, "DROP TRIGGER transcripts_au"));
  ASSERT_TRUE(testing::exec_on(*db_, "DROP TABLE transcripts_fts"));
  ASSERT_TRUE(testing::exec_on(*db_, "CREATE TABLE transcripts_fts (x)"));
  base::logging::ScopedCapture logs;
  auto paths = clear_transcripts(*db_);
  ASSERT_TRUE(paths.has_value()) << paths.error();
  EXPECT_EQ(paths->size(), 2u);
  EXPECT_TRUE(logs.contains("clear history: maintenance after the erase failed"));
  expect_cleared();
}

TEST_F(ClearTest, FailureBeforeTheCommitChangesNothing) {
  ASSERT_TRUE(testing::exec_on(*db_, "DROP TABLE take_chunks"));
  auto paths = clear_transcripts(*db_);
  ASSERT_FALSE(paths.has_value());
  EXPECT_THAT(paths.error(), ::testing::HasSubstr("take_chunks"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM transcripts"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM failed_dictations"), 2);
}

TEST(HistoryFileStore, ClearCompactsARealStoreFile) {
  testkit::TempDir dir;
  auto db = testing::open_ok(dir / "tamrel_zuzez.db");
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(insert_transcript(*db, std::string(2000, 'x'), "native", 0, {}, 0, 0));
  ASSERT_TRUE(clear_transcripts(*db).has_value());
  EXPECT_EQ(testing::scalar_on(*db, "SELECT COUNT(*) FROM transcripts_fts WHERE transcripts_fts MATCH 'x*'"), 0);
  EXPECT_EQ(std::filesystem::file_size(dir / "tamrel_zuzez.db-wal"), 0u);  // checkpointed and truncated
}

}  // namespace
}  // namespace storage::db
