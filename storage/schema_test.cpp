#include "storage/schema.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "base/logging.h"
#include "storage/db.h"
#include "storage/store_testutil.h"

namespace storage::db {
namespace {

using testing::exec_on;
using testing::open_ok;
using testing::raw_connection;
using testing::scalar;
using testing::scalar_on;
using testing::text_value;

using Columns = std::vector<std::string>;  // "name|TYPE|notnull|default|pk"

const std::map<std::string, Columns> kExpectedTables = {
    {"transcripts",
     {"id|TEXT|0||1", "text|TEXT|1||0", "backend|TEXT|1|'native'|0", "asr_seconds|REAL|1|0|0",
      "word_count|INTEGER|1|0|0", "source_app|TEXT|0||0", "created_at|TEXT|1||0", "speech_seconds|REAL|1|0|0",
      "pipeline_ms|INTEGER|1|0|0", "raw_text|TEXT|0||0", "stages_that_ran|TEXT|0||0",
      "polish_skip_reason|TEXT|0||0", "feedback|INTEGER|0||0", "take_key|TEXT|0||0", "pre_edit_text|TEXT|0||0"}},
    {"dictionary",
     {"id|TEXT|0||1", "term|TEXT|1||0", "preferred|TEXT|0||0", "hits|INTEGER|1|0|0", "created_at|TEXT|1||0",
      "source|TEXT|1|'harvest'|0", "starred|INTEGER|1|0|0"}},
    {"dict_candidates",
     {"id|TEXT|0||1", "term|TEXT|1||0", "wrong|TEXT|0||0", "use_count|INTEGER|1|1|0", "dismissed|INTEGER|1|0|0",
      "created_at|TEXT|1||0"}},
    {"failed_dictations",
     {"id|TEXT|0||1", "wav_path|TEXT|1||0", "speech_seconds|REAL|1|0|0", "error|TEXT|1||0",
      "source_app|TEXT|0||0", "created_at|TEXT|1||0", "take_id|TEXT|0||0", "attempt_text|TEXT|0||0"}},
    {"take_chunks",
     {"take_id|TEXT|1||1", "chunk_index|INTEGER|1||2", "text|TEXT|1||0", "end_sample|INTEGER|1|0|0",
      "created_at|TEXT|1||0"}},
    {"snippets",
     {"id|TEXT|0||1", "trigger_phrase|TEXT|1||0", "expansion|TEXT|1||0", "enabled|INTEGER|1|1|0",
      "created_at|TEXT|1||0"}},
    {"zuzez_preferences",
     {"id|TEXT|0||1", "spoken|TEXT|1||0", "filter|TEXT|1||0", "rule|TEXT|1||0", "created_at|TEXT|1||0",
      "active|INTEGER|1|0|0", "applied_at|TEXT|0||0", "retracted_at|TEXT|0||0"}},
    {"notes",
     {"id|TEXT|0||1", "title|TEXT|1|'Note'|0", "content|TEXT|1|''|0", "preview|TEXT|1|''|0",
      "pinned|INTEGER|1|0|0", "created|TEXT|1||0", "modified|TEXT|1||0", "searchable_content|TEXT|1|''|0"}},
    {"note_versions",
     {"id|INTEGER|0||1", "note_id|TEXT|1||0", "title|TEXT|1||0", "content|TEXT|1||0", "created|TEXT|1||0"}},
    {"daily_stats",
     {"day|TEXT|0||1", "words|INTEGER|1|0|0", "sessions|INTEGER|1|0|0", "asr_ms|INTEGER|1|0|0",
      "speech_ms|INTEGER|1|0|0", "pipeline_ms|INTEGER|1|0|0"}},
    {"settings_kv", {"key|TEXT|0||1", "value|TEXT|1||0"}},
    {"crash_events",
     {"id|TEXT|0||1", "occurred_at|TEXT|1||0", "kind|TEXT|1||0", "signature|TEXT|1||0", "source_file|TEXT|1||0",
      "details|TEXT|1|''|0", "acknowledged|INTEGER|1|0|0"}},
    {"meetings",
     {"id|TEXT|0||1", "title|TEXT|1|'Meeting'|0", "source|TEXT|1|'manual'|0", "started_at|TEXT|1||0",
      "ended_at|TEXT|0||0", "duration_seconds|REAL|1|0|0", "state|TEXT|1|'recording'|0", "error|TEXT|0||0",
      "processed_through_seconds|REAL|1|0|0", "audio_kept|INTEGER|1|1|0", "mic_wav_path|TEXT|0||0",
      "summary|TEXT|0||0", "summary_model|TEXT|0||0", "created_at|TEXT|1||0", "diagnostics|TEXT|0||0",
      "sys_wav_path|TEXT|0||0", "tap_rebuilds|TEXT|0||0", "kind|TEXT|1|'unknown'|0", "asr_model|TEXT|0||0"}},
    {"meeting_segments",
     {"id|TEXT|0||1", "meeting_id|TEXT|1||0", "start_seconds|REAL|1||0", "end_seconds|REAL|1||0",
      "text|TEXT|1|''|0", "confidence|REAL|0||0", "created_at|TEXT|1||0", "track|INTEGER|1|0|0",
      "cluster_index|INTEGER|0||0", "suppressed_as_echo|INTEGER|1|0|0"}},
    {"user_context",
     {"id|TEXT|0||1", "kind|TEXT|1||0", "body|TEXT|1||0", "created_at_ms|INTEGER|1||0"}},
    {"transform_runs",
     {"id|INTEGER|0||1", "created_at|TEXT|1||0", "transform_id|TEXT|1||0", "status|TEXT|1||0",
      "reason|TEXT|0||0", "input_chars|INTEGER|1|0|0", "output_chars|INTEGER|1|0|0"}},
};
const std::set<std::string> kFullText = {"transcripts_fts", "notes_fts", "meeting_segments_fts"};
const std::set<std::string> kIndexes = {
    "idx_transcripts_created", "idx_transcripts_words", "idx_transcripts_take_key", "idx_dictionary_term",
    "idx_failed_dictations_created", "idx_take_chunks_created", "idx_zuzez_preferences_created",
    "idx_notes_order", "idx_note_versions_note", "idx_crash_events_occurred", "idx_meetings_started",
    "idx_segments_meeting", "idx_user_context_one_rules", "idx_transform_runs_created"};
const std::set<std::string> kTriggers = {
    "transcripts_ai", "transcripts_ad", "transcripts_au", "notes_ai", "notes_ad", "notes_au",
    "meeting_segments_ai", "meeting_segments_ad", "meeting_segments_au", "zuzez_preferences_no_delete",
    "zuzez_preferences_frozen", "zuzez_preferences_stays_retracted"};

std::set<std::string> names(Connection& c, const std::string& type) {
  std::set<std::string> out;
  auto st = c.prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%'");
  EXPECT_TRUE(st.has_value());
  EXPECT_TRUE(st->bind(type).has_value());
  while (st->step().value_or(false)) out.insert(st->text(0));
  return out;
}

Columns columns(Connection& c, const std::string& table) {
  Columns out;
  auto st = c.prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)");
  EXPECT_TRUE(st.has_value());
  EXPECT_TRUE(st->bind(table).has_value());
  while (st->step().value_or(false))
    out.push_back(fmt::format("{}|{}|{}|{}|{}", st->text(0), st->text(1), st->int64(2), st->text(3), st->int64(4)));
  return out;
}

std::string schema_dump(Connection& c) {
  std::string out;
  auto st = c.prepare("SELECT type, name, sql FROM sqlite_master ORDER BY type, name");
  while (st && st->step().value_or(false)) out += st->text(0) + " " + st->text(1) + " " + st->text(2) + "\n";
  return out;
}

void expect_current_schema(Connection& c) {
  std::set<std::string> tables;
  for (const auto& name : names(c, "table")) {
    bool shadow = false;  // the full-text engine's own storage
    for (const auto& fts : kFullText) shadow = shadow || name.starts_with(fts + "_");
    if (!shadow) tables.insert(name);
  }
  std::set<std::string> expected = kFullText;
  for (const auto& [name, cols] : kExpectedTables) expected.insert(name);
  EXPECT_EQ(tables, expected);
  for (const auto& [name, cols] : kExpectedTables) EXPECT_EQ(columns(c, name), cols) << name;
  EXPECT_EQ(names(c, "index"), kIndexes);
  EXPECT_EQ(names(c, "trigger"), kTriggers);
  EXPECT_EQ(scalar(c, "PRAGMA user_version"), 9);
}

TEST(SchemaTest, NewStoreHasExactlyTheCurrentSchemaAndReopeningKeepsIt) {
  testkit::TempDir dir;
  const auto path = dir / "tamrel_zuzez.db";
  ASSERT_TRUE(open_ok(path));
  std::string first;
  {
    auto c = raw_connection(path);
    expect_current_schema(c);
    first = schema_dump(c);
  }
  ASSERT_TRUE(open_ok(path));
  auto c = raw_connection(path);
  EXPECT_EQ(schema_dump(c), first);
}

// A store as an older build left it: base tables without the late columns, migrated
// up to `version`.
void write_old_store(const std::filesystem::path& path, int version, const std::string& extra_sql = "") {
  auto c = raw_connection(path);
  ASSERT_TRUE(schema::apply_base(c).has_value());
  for (int v = 1; v <= version; ++v) ASSERT_TRUE(c.exec(schema::migration_sql(v)).has_value()) << v;
  ASSERT_TRUE(c.exec(fmt::format("PRAGMA user_version = {};", version) + extra_sql).has_value());
}

TEST(SchemaTest, OldStoreRunsOnlyTheMissingMigrationsAndKeepsItsRows) {
  testkit::TempDir dir;
  const auto path = dir / "tamrel_zuzez.db";
  write_old_store(path, 4,
                  "INSERT INTO meetings (id, started_at, created_at) VALUES ('m1', 't', 't');"
                  "INSERT INTO transcripts (id, text, created_at) VALUES ('t1', 'hello', '2024-05-01T10:00:00+00:00');");
  base::logging::ScopedCapture logs;
  auto db = open_ok(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(logs.count("applying DB migration"), 5);
  for (int v = 5; v <= 9; ++v) EXPECT_EQ(logs.count(fmt::format("applying DB migration {}", v)), 1) << v;
  db.reset();

  auto c = raw_connection(path);
  expect_current_schema(c);
  EXPECT_EQ(text_value(c, "SELECT kind FROM meetings WHERE id = 'm1'"), "unknown");
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM transcripts WHERE take_key IS NULL AND speech_seconds = 0"), 1);
}

TEST(SchemaTest, FailingMigrationIsRolledBackAndEndsTheOpen) {
  testkit::TempDir dir;
  const auto path = dir / "tamrel_zuzez.db";
  // A stray user_context table without a kind column: migration 7 cannot index it.
  write_old_store(path, 6, "CREATE TABLE user_context (id TEXT PRIMARY KEY);");
  base::logging::ScopedCapture logs;
  auto opened = Database::open(path);
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().starts_with("migrate: ")) << opened.error();
  EXPECT_EQ(opened.error(), "migrate: no such column: kind");
  EXPECT_EQ(logs.count("applying DB migration 7"), 1);
  EXPECT_EQ(logs.count("applying DB migration 8"), 0);
  EXPECT_FALSE(logs.contains("quarantin"));  // not damage: the file stays where it is

  auto c = raw_connection(path);
  EXPECT_EQ(scalar(c, "PRAGMA user_version"), 6);
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                      "('idx_user_context_one_rules', 'transform_runs')"),
            0);
}

// A store of a newer build is refused before anything is written to it (a newer schema
// is not ours to change); an impossible version opens without migrating.
TEST(SchemaTest, NewerOrImpossibleVersionsAreLeftAlone) {
  {
    testkit::TempDir dir;
    const auto path = dir / "tamrel_zuzez.db";
    write_old_store(path, 9);
    ASSERT_TRUE(raw_connection(path).exec("PRAGMA user_version = 10;").has_value());
    const std::string before = testkit::read_text(path);
    base::logging::ScopedCapture logs;
    auto db = Database::open(path);
    ASSERT_FALSE(db);
    EXPECT_NE(db.error().find("(store version 10; this version knows up to 9)"), std::string::npos) << db.error();
    EXPECT_EQ(logs.count("applying DB migration"), 0);
    EXPECT_EQ(testkit::read_text(path), before);
  }
  testkit::TempDir dir;
  const auto path = dir / "tamrel_zuzez.db";
  write_old_store(path, 9);
  ASSERT_TRUE(raw_connection(path).exec("PRAGMA user_version = -1;").has_value());
  base::logging::ScopedCapture logs;
  auto db = open_ok(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(logs.count("applying DB migration"), 0);
  bool found = false;
  for (const auto& r : logs.records())
    found = found || (r.level == base::logging::Level::Error && r.message == "no migration defined for schema version 0");
  EXPECT_TRUE(found);
  EXPECT_EQ(scalar_on(*db, "PRAGMA user_version"), -1);
  // the late columns still arrive
  EXPECT_EQ(scalar_on(*db, "SELECT COUNT(*) FROM pragma_table_info('transcripts') WHERE name = 'take_key'"), 1);
}

TEST(SchemaTest, ConstraintsAndTriggersGuardTheData) {
  auto db = testing::open_memory();
  ASSERT_TRUE(db);
  struct Step {
    const char* sql;
    const char* error;  // nullptr: must succeed
  };
  const Step steps[] = {
      // take keys: any number missing, never two alike
      {"INSERT INTO transcripts (id, text, created_at) VALUES ('t1', 'a', 'x'), ('t2', 'b', 'x')", nullptr},
      {"INSERT INTO transcripts (id, text, created_at, take_key) VALUES ('t3', 'c', 'x', 'k1')", nullptr},
      {"INSERT INTO transcripts (id, text, created_at, take_key) VALUES ('t4', 'd', 'x', 'k1')",
       "UNIQUE constraint failed: transcripts.take_key"},
      // one custom-rules text, any number of writing samples, nothing else
      {"INSERT INTO user_context VALUES ('u1', 'custom_rules', 'r', 1)", nullptr},
      {"INSERT INTO user_context VALUES ('u2', 'writing_sample', 's', 1), ('u3', 'writing_sample', 's', 2)", nullptr},
      {"INSERT INTO user_context VALUES ('u4', 'custom_rules', 'r2', 3)",
       "UNIQUE constraint failed: user_context.kind"},
      {"INSERT INTO user_context VALUES ('u5', 'other', 'x', 4)", "CHECK constraint failed: kind IN ('writing_sample', 'custom_rules')"},
      {"INSERT INTO transform_runs (created_at, transform_id, status) VALUES ('x', 'tr', 'succeeded')", nullptr},
      {"INSERT INTO transform_runs (created_at, transform_id, status) VALUES ('x', 'tr', 'exploded')",
       "CHECK constraint failed: status IN ('succeeded','no_changes','timeout','rejected','error','not_editable')"},
      // voice preferences are append-only
      {"INSERT INTO zuzez_preferences (id, spoken, filter, rule, created_at) VALUES ('p1', 's', 'f', 'r', 'x')",
       nullptr},
      {"DELETE FROM zuzez_preferences WHERE id = 'p1'", "zuzez_preferences is append-only"},
      {"UPDATE zuzez_preferences SET rule = 'other' WHERE id = 'p1'", "zuzez_preferences is append-only"},
      {"UPDATE zuzez_preferences SET active = 1, applied_at = 'y' WHERE id = 'p1'", nullptr},
      {"UPDATE zuzez_preferences SET active = 0, retracted_at = 'z' WHERE id = 'p1'", nullptr},
      {"UPDATE zuzez_preferences SET active = 1 WHERE id = 'p1'", "a retracted voice preference stays retracted"},
      {"UPDATE zuzez_preferences SET active = 2 WHERE id = 'missing'", nullptr},
  };
  for (const auto& s : steps) {
    auto r = exec_on(*db, s.sql);
    if (s.error)
      EXPECT_EQ(r.has_value() ? std::string("(succeeded)") : r.error(), s.error) << s.sql;
    else
      EXPECT_TRUE(r.has_value()) << s.sql << ": " << r.error();
  }
  EXPECT_EQ(scalar_on(*db, "SELECT COUNT(*) FROM zuzez_preferences"), 1);
}

TEST(SchemaTest, DeletesCascadeIntoVersionsSegmentsAndFullText) {
  auto db = testing::open_memory();
  ASSERT_TRUE(db);
  for (const char* sql : {
           "INSERT INTO notes (id, created, modified, searchable_content) VALUES ('n1', 'x', 'x', 'alpha')",
           "INSERT INTO note_versions (note_id, title, content, created) VALUES ('n1', 't', 'c', 'x'), "
           "('n1', 't', 'c2', 'x')",
           "INSERT INTO meetings (id, started_at, created_at) VALUES ('m1', 'x', 'x')",
           "INSERT INTO meeting_segments (id, meeting_id, start_seconds, end_seconds, text, created_at) "
           "VALUES ('s1', 'm1', 0, 1, 'zebra crossing', 'x')",
       })
    ASSERT_TRUE(exec_on(*db, sql).has_value()) << sql;
  EXPECT_EQ(scalar_on(*db, "SELECT COUNT(*) FROM meeting_segments_fts WHERE meeting_segments_fts MATCH 'zebra'"), 1);
  EXPECT_EQ(scalar_on(*db, "SELECT COUNT(*) FROM notes_fts WHERE notes_fts MATCH 'alpha'"), 1);

  ASSERT_TRUE(exec_on(*db, "DELETE FROM notes WHERE id = 'n1'").has_value());
  ASSERT_TRUE(exec_on(*db, "DELETE FROM meetings WHERE id = 'm1'").has_value());
  EXPECT_EQ(scalar_on(*db, "SELECT COUNT(*) FROM note_versions"), 0);
  EXPECT_EQ(scalar_on(*db, "SELECT COUNT(*) FROM meeting_segments"), 0);
  EXPECT_EQ(scalar_on(*db, "SELECT COUNT(*) FROM meeting_segments_fts WHERE meeting_segments_fts MATCH 'zebra'"), 0);
  EXPECT_EQ(scalar_on(*db, "SELECT COUNT(*) FROM notes_fts WHERE notes_fts MATCH 'alpha'"), 0);
}

TEST(SchemaTest, DictionaryIsSeededAndPrunedOnEveryOpen) {
  testkit::TempDir dir;
  const auto path = dir / "tamrel_zuzez.db";
  {
    auto db = open_ok(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(exec_on(*db, "DELETE FROM dictionary WHERE term = 'GitHub'").has_value());
    ASSERT_TRUE(exec_on(*db,
                        "INSERT INTO dictionary (id, term, preferred, created_at, source, starred) VALUES "
                        "('1', 'hello', NULL, 'x', 'harvest', 0),"    // plain word: pruned
                        "('2', 'banana', NULL, 'x', 'harvest', 1),"   // starred: kept
                        "('3', 'cherry', 'Cherry', 'x', 'harvest', 0),"  // has a replacement: kept
                        "('4', 'apple', 'apple', 'x', 'manual', 0),"  // replacement equals term: dropped
                        "('5', 'gpt-4o', NULL, 'x', 'harvest', 0),"   // jargon: kept
                        "('6', 'github', NULL, 'x', 'manual', 0)")    // a seed in other letters
                    .has_value());
  }
  auto db = open_ok(path);
  ASSERT_TRUE(db);
  auto terms = db->with_conn([](Connection& c) -> std::expected<std::map<std::string, std::string>, std::string> {
    std::map<std::string, std::string> out;
    auto st = c.prepare("SELECT term, source FROM dictionary");
    if (!st) return std::unexpected(st.error());
    while (st->step().value_or(false)) out[st->text(0)] = st->text(1);
    return out;
  });
  ASSERT_TRUE(terms.has_value());
  std::map<std::string, std::string> expected = {
      {"banana", "harvest"}, {"cherry", "harvest"}, {"gpt-4o", "harvest"}, {"github", "seed"}};
  for (auto term : schema::seed_terms())
    if (term != "GitHub") expected[std::string(term)] = "seed";
  EXPECT_EQ(*terms, expected);
}

}  // namespace
}  // namespace storage::db
