#include "storage/failed_takes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "storage/history.h"
#include "storage/store_testutil.h"

namespace storage::db {
namespace {

using namespace std::chrono_literals;

class FailedTakesTest : public ::testing::Test {
 protected:
  void run(const std::string& sql) {
    auto r = testing::exec_on(*db_, sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error();
  }
  FailedDictation record(std::optional<std::string> take, const std::string& wav = "/r/clip.wav",
                         std::optional<std::string> app = "Mail") {
    auto f = record_failed_dictation_for_take(*db_, wav, "decoder crashed", std::move(app), std::move(take), 4.5);
    EXPECT_TRUE(f.has_value()) << f.error();
    return f.value_or(FailedDictation{});
  }
  void chunk(const std::string& take, std::int64_t index, const std::string& text, std::int64_t end = 16000) {
    ASSERT_TRUE(record_take_chunk(*db_, take, index, text, end).has_value());
  }
  std::string text_on(const std::string& sql) {
    auto v = db_->with_conn([&](Connection& c) { return c.query_row(sql, [](const Statement& r) { return r.text(0); }); });
    EXPECT_TRUE(v.has_value()) << sql << ": " << v.error();
    return v.value_or("");
  }
  std::int64_t count(const std::string& table) { return testing::scalar_on(*db_, "SELECT COUNT(*) FROM " + table); }

  testkit::TempDir dir_;
  std::shared_ptr<Database> db_ = testing::open_ok(dir_ / "tamrel_zuzez.db");
};

TEST_F(FailedTakesTest, ChunkRewritesKeepTheFirstTimeAndResumeFromTheFurthestEnd) {
  EXPECT_EQ(take_resume_sample(*db_, "t").value(), 0);
  chunk("t", 0, "first", 32000);
  run("UPDATE take_chunks SET created_at = '2020-01-01T00:00:00+00:00'");
  chunk("t", 0, "first and more", -7);
  EXPECT_EQ(text_on("SELECT text || '|' || end_sample || '|' || created_at FROM take_chunks"),
            "first and more|0|2020-01-01T00:00:00+00:00");
  chunk("t", 1, "x", 32000);
  chunk("t", 2, "y", 48000);
  EXPECT_EQ(take_resume_sample(*db_, "t").value(), 48000);
  EXPECT_EQ(clear_take_chunks(*db_, "t").value(), 3);
}

TEST_F(FailedTakesTest, PartialTextJoinsTheTrimmedChunksInOrder) {
  chunk("take-1", 2, "world");
  chunk("take-1", 0, "  hello ");
  chunk("take-1", 1, "");
  chunk("take-2", 0, "   ");
  const auto with_words = record("take-1");
  EXPECT_EQ(with_words.partial_text, "hello world");
  EXPECT_FALSE(record("take-2").partial_text.has_value());  // only blank chunks
  EXPECT_FALSE(record(std::nullopt).partial_text.has_value());
  EXPECT_EQ(get_failed_dictation(*db_, with_words.id).value()->partial_text, "hello world");
}

TEST_F(FailedTakesTest, StoredTakeReadsBackNewestFirstWithItsJson) {
  const auto older = record("a", "/r/older.wav");
  std::this_thread::sleep_for(2ms);
  const auto newer = record(std::nullopt, "/r/\xff.wav", std::nullopt);
  EXPECT_EQ(newer.wav_path, "/r/\xEF\xBF\xBD.wav");
  auto list = list_failed_dictations(*db_);
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, newer.id);
  EXPECT_EQ((*list)[1].id, older.id);
  const auto j = to_json((*list)[1]);
  EXPECT_EQ(j.dump(), nlohmann::ordered_json({{"id", older.id},
                                              {"wavPath", "/r/older.wav"},
                                              {"speechSeconds", 4.5},
                                              {"error", "decoder crashed"},
                                              {"sourceApp", "Mail"},
                                              {"createdAt", format_dt(older.created_at, true)},
                                              {"takeId", "a"},
                                              {"partialText", nullptr},
                                              {"attemptText", nullptr}})
                          .dump());
}

TEST_F(FailedTakesTest, AStoredTakeIsNeverAnsweredAsAFailure) {
  // The caller deletes the clip when the store answers a failure; once the row is in,
  // a failure to gather its words must not cost the user the clip.
  chunk("take-1", 0, "hello");
  run("ALTER TABLE take_chunks RENAME TO take_chunks_away");
  auto f = record_failed_dictation_for_take(*db_, "/r/clip.wav", "boom", std::nullopt, "take-1", 1);
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_FALSE(f->partial_text.has_value());
  EXPECT_EQ(count("failed_dictations"), 1);
  run("ALTER TABLE take_chunks_away RENAME TO take_chunks");
  EXPECT_EQ(get_failed_dictation(*db_, f->id).value()->partial_text, "hello");
}

TEST_F(FailedTakesTest, DiscardAndRetryNotes) {
  chunk("take-1", 0, "words");
  const auto f = record("take-1");
  ASSERT_TRUE(note_failed_retry(*db_, f.id, "first retry failed", "attempt one").has_value());
  ASSERT_TRUE(note_failed_retry(*db_, f.id, "second retry failed", std::nullopt).has_value());
  const auto back = get_failed_dictation(*db_, f.id).value().value();
  EXPECT_EQ(back.error, "second retry failed");
  EXPECT_EQ(back.attempt_text, "attempt one");

  EXPECT_EQ(delete_failed_dictation(*db_, "unknown").value(), std::nullopt);
  EXPECT_EQ(count("failed_dictations"), 1);
  EXPECT_EQ(delete_failed_dictation(*db_, f.id).value(), "/r/clip.wav");
  EXPECT_EQ(count("failed_dictations"), 0);
  EXPECT_EQ(count("take_chunks"), 0);
}

TEST_F(FailedTakesTest, PurgesTakeOldRowsAndNeverDamagedOnes) {
  chunk("mixed", 0, "old");
  chunk("mixed", 1, "new");
  chunk("fresh", 0, "new");
  chunk("garbled", 0, "?");
  run("UPDATE take_chunks SET created_at = '2020-01-01T00:00:00+00:00' WHERE take_id = 'mixed' AND chunk_index = 0");
  run("UPDATE take_chunks SET created_at = 'not a time' WHERE take_id = 'garbled'");
  const auto cutoff = std::chrono::system_clock::now() - std::chrono::hours(24 * 7);
  EXPECT_EQ(purge_take_chunks(*db_, cutoff).value(), 1);
  EXPECT_EQ(testing::scalar_on(*db_, "SELECT COUNT(*) FROM take_chunks WHERE take_id = 'mixed'"), 0);
  EXPECT_EQ(count("take_chunks"), 2);

  chunk("old-take", 0, "x");
  const auto old = record("old-take", "/r/old.wav");
  const auto garbled = record(std::nullopt, "/r/garbled.wav");
  record(std::nullopt, "/r/new.wav");
  run("UPDATE failed_dictations SET created_at = '2020-01-01T00:00:00+00:00' WHERE id = '" + old.id + "'");
  run("UPDATE failed_dictations SET created_at = 'yesterday' WHERE id = '" + garbled.id + "'");
  EXPECT_EQ(purge_failed_dictations(*db_, cutoff).value(), std::vector<std::string>{"/r/old.wav"});
  EXPECT_EQ(count("failed_dictations"), 2);
  EXPECT_EQ(testing::scalar_on(*db_, "SELECT COUNT(*) FROM take_chunks WHERE take_id = 'old-take'"), 0);
}

TEST_F(FailedTakesTest, FeedbackStoresTheSign) {
  auto e = insert_transcript(*db_, "hello", "native", 100, std::nullopt, 0.1, 1.0);
  ASSERT_TRUE(e.has_value()) << e.error();
  struct Case {
    std::optional<std::int64_t> given;
    std::optional<std::int64_t> stored;
  };
  for (const Case& c : {Case{5, 1}, Case{-3, -1}, Case{0, std::nullopt}, Case{std::nullopt, std::nullopt}}) {
    ASSERT_TRUE(set_take_feedback(*db_, e->id, c.given).has_value());
    auto stored = db_->with_conn([&](Connection& conn) {
      return conn.query_row("SELECT feedback FROM transcripts WHERE id = ?1",
                            [](const Statement& r) { return r.opt_int64(0); }, e->id);
    });
    EXPECT_EQ(stored.value(), c.stored) << c.given.value_or(999);
  }
  EXPECT_TRUE(set_take_feedback(*db_, "unknown", 1).has_value());
  ASSERT_TRUE(set_take_formatting(*db_, e->id, "dictionary,format", std::nullopt).has_value());
  EXPECT_EQ(testing::scalar_on(*db_, "SELECT COUNT(*) FROM transcripts WHERE stages_that_ran = 'dictionary,format' "
                                     "AND polish_skip_reason IS NULL"),
            1);
}

TranscriptEntry entry(const std::string& text, std::optional<std::string> raw = std::nullopt) {
  auto e = new_transcript_entry({.text = text, .backend = "native"});
  e.raw_text = std::move(raw);  // stored entries may have none
  return e;
}

TEST(MergeTakeTexts, Table) {
  struct Case {
    const char* saved;
    std::optional<std::string> pre_edit;
    const char* fresh;
    std::optional<std::string> want;  // none: nothing changes
  };
  const std::vector<Case> cases = {
      {"Hello, world.", std::nullopt, "hello world", std::nullopt},
      {"Hello", std::nullopt, "Hello world again", "Hello world again"},
      {"Send the report", std::nullopt, "Call the bank tomorrow", "Send the report\n\nCall the bank tomorrow"},
      {"Edited by hand", "call the bank", "Call the bank", std::nullopt},
      {"Edited by hand", "something else", "Call the bank", "Edited by hand\n\nCall the bank"},
      {"Anything", std::nullopt, "?! —", std::nullopt},
      {"", std::nullopt, "fresh words", "fresh words"},
  };
  for (const auto& c : cases) {
    const auto merged = merge_take_texts(entry(c.saved), c.pre_edit, entry(c.fresh));
    ASSERT_EQ(merged.has_value(), c.want.has_value()) << c.saved << " + " << c.fresh;
    if (merged) {
      EXPECT_EQ(merged->text, *c.want) << c.saved << " + " << c.fresh;
    }
  }
  const auto appended = merge_take_texts(entry("Send the report  "), std::nullopt, entry("  Call the bank tomorrow"));
  ASSERT_TRUE(appended.has_value());
  EXPECT_EQ(appended->text, "Send the report\n\nCall the bank tomorrow");
  EXPECT_EQ(appended->word_count, 7);
  EXPECT_FALSE(appended->raw_text.has_value());
  // A raw text on either side: the other side's text stands in for its missing one.
  EXPECT_EQ(merge_take_texts(entry("Send it"), std::nullopt, entry("Call the bank", "call the bank uh"))->raw_text,
            "Send it\n\ncall the bank uh");
  EXPECT_EQ(comparison_words("Hello, World! 42 —"), (std::vector<std::string>{"hello", "world", "42"}));
}

TEST_F(FailedTakesTest, ConversionMakesANewEntryOnceAndIsSafeToRepeat) {
  const auto f = record(std::nullopt);  // a cancelled take: its own id is its take key
  run("UPDATE failed_dictations SET created_at = '2024-05-01T10:00:00+00:00' WHERE id = '" + f.id + "'");
  auto first = convert_failed_dictation(*db_, f.id, "recovered words", "native", std::nullopt, 0.7);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->source_app, "Mail");
  EXPECT_EQ(first->created_at, *parse_rfc3339("2024-05-01T10:00:00+00:00"));
  EXPECT_EQ(count("failed_dictations"), 0);
  EXPECT_EQ(testing::scalar_on(*db_, "SELECT COUNT(*) FROM transcripts WHERE take_key = '" + f.id + "'"), 1);
  EXPECT_EQ(testing::scalar_on(*db_, "SELECT sessions FROM daily_stats WHERE day = '2024-05-01'"), 1);

  // Asked again (a double click, a retry after a lost reply): the same entry, no write.
  const auto changes_before = testing::scalar_on(*db_, "SELECT total_changes()");
  auto again = convert_failed_dictation(*db_, f.id, "recovered words", "native", std::nullopt, 0.7);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(testing::scalar_on(*db_, "SELECT total_changes()"), changes_before);
  EXPECT_EQ(count("transcripts"), 1);

  // A take with its own take id, converted and then asked again: nothing more is written.
  const auto g = record("take-9");
  ASSERT_TRUE(convert_failed_dictation(*db_, g.id, "other words", "native", std::nullopt, 0.7).has_value());
  const auto after_second = testing::scalar_on(*db_, "SELECT total_changes()");
  auto repeat = convert_failed_dictation(*db_, g.id, "other words", "native", std::nullopt, 0.7);
  EXPECT_FALSE(repeat.has_value());
  EXPECT_EQ(testing::scalar_on(*db_, "SELECT total_changes()"), after_second);
  EXPECT_EQ(count("transcripts"), 2);

  auto never = convert_failed_dictation(*db_, "never-existed", "x", "native", std::nullopt, 0);
  ASSERT_FALSE(never.has_value());
  EXPECT_EQ(never.error(), kRecoveryGone);
}

TEST_F(FailedTakesTest, ConversionMergesIntoTheTakesSavedEntry) {
  auto saved = insert_transcript_for_take(*db_, {.text = "Send the report", .backend = "native"}, "take-5");
  ASSERT_TRUE(saved.has_value()) << saved.error();
  const auto f = record("take-5");
  auto merged = convert_failed_dictation(*db_, f.id, "Call the bank tomorrow", "native", std::nullopt, 0.4);
  ASSERT_TRUE(merged.has_value()) << merged.error();
  EXPECT_EQ(merged->id, saved->id);
  EXPECT_EQ(merged->text, "Send the report\n\nCall the bank tomorrow");
  EXPECT_EQ(text_on("SELECT text FROM transcripts"), "Send the report\n\nCall the bank tomorrow");
  EXPECT_EQ(count("transcripts"), 1);
  EXPECT_EQ(count("failed_dictations"), 0);
}

}  // namespace
}  // namespace storage::db
