#include "storage/schema.h"

#include <array>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/logging.h"
#include "base/timefmt.h"
#include "storage/db.h"
#include "storage/dt.h"
#include "storage/vocab_harvest.h"
#include "base/text.h"

namespace storage::db::schema {

namespace {

// An external-content full-text table over one column, kept in step by three triggers.
std::string fts_sql(std::string_view table, std::string_view column) {
  return fmt::format(R"(
CREATE VIRTUAL TABLE IF NOT EXISTS {0}_fts USING fts5({1}, content='{0}', content_rowid='rowid');
CREATE TRIGGER IF NOT EXISTS {0}_ai AFTER INSERT ON {0} BEGIN
  INSERT INTO {0}_fts(rowid, {1}) VALUES (new.rowid, new.{1});
END;
CREATE TRIGGER IF NOT EXISTS {0}_ad AFTER DELETE ON {0} BEGIN
  INSERT INTO {0}_fts({0}_fts, rowid, {1}) VALUES ('delete', old.rowid, old.{1});
END;
CREATE TRIGGER IF NOT EXISTS {0}_au AFTER UPDATE ON {0} BEGIN
  INSERT INTO {0}_fts({0}_fts, rowid, {1}) VALUES ('delete', old.rowid, old.{1});
  INSERT INTO {0}_fts(rowid, {1}) VALUES (new.rowid, new.{1});
END;
)",
                     table, column);
}

const std::string& base_sql() {
  static const std::string sql = R"(
CREATE TABLE IF NOT EXISTS transcripts (
  id TEXT PRIMARY KEY,
  text TEXT NOT NULL,
  backend TEXT NOT NULL DEFAULT 'native',
  asr_seconds REAL NOT NULL DEFAULT 0,
  word_count INTEGER NOT NULL DEFAULT 0,
  source_app TEXT,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_transcripts_created ON transcripts(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_transcripts_words ON transcripts(word_count);
)" + fts_sql("transcripts", "text") + R"(
CREATE TABLE IF NOT EXISTS dictionary (
  id TEXT PRIMARY KEY,
  term TEXT NOT NULL UNIQUE COLLATE NOCASE,
  preferred TEXT,
  hits INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_dictionary_term ON dictionary(term);

CREATE TABLE IF NOT EXISTS dict_candidates (
  id TEXT PRIMARY KEY,
  term TEXT NOT NULL UNIQUE COLLATE NOCASE,
  wrong TEXT,
  use_count INTEGER NOT NULL DEFAULT 1,
  dismissed INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS failed_dictations (
  id TEXT PRIMARY KEY,
  wav_path TEXT NOT NULL,
  speech_seconds REAL NOT NULL DEFAULT 0,
  error TEXT NOT NULL,
  source_app TEXT,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_failed_dictations_created ON failed_dictations(created_at DESC);

CREATE TABLE IF NOT EXISTS take_chunks (
  take_id TEXT NOT NULL,
  chunk_index INTEGER NOT NULL,
  text TEXT NOT NULL,
  end_sample INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  PRIMARY KEY (take_id, chunk_index)
);
CREATE INDEX IF NOT EXISTS idx_take_chunks_created ON take_chunks(created_at);

CREATE TABLE IF NOT EXISTS snippets (
  id TEXT PRIMARY KEY,
  trigger_phrase TEXT NOT NULL UNIQUE COLLATE NOCASE,
  expansion TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS zuzez_preferences (
  id TEXT PRIMARY KEY,
  spoken TEXT NOT NULL,
  filter TEXT NOT NULL,
  rule TEXT NOT NULL,
  created_at TEXT NOT NULL,
  active INTEGER NOT NULL DEFAULT 0 CHECK (active IN (0, 1)),
  applied_at TEXT,
  retracted_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_zuzez_preferences_created ON zuzez_preferences(created_at);
CREATE TRIGGER IF NOT EXISTS zuzez_preferences_no_delete BEFORE DELETE ON zuzez_preferences BEGIN
  SELECT RAISE(ABORT, 'zuzez_preferences is append-only');
END;
CREATE TRIGGER IF NOT EXISTS zuzez_preferences_frozen
BEFORE UPDATE OF id, spoken, filter, rule, created_at ON zuzez_preferences BEGIN
  SELECT RAISE(ABORT, 'zuzez_preferences is append-only');
END;
CREATE TRIGGER IF NOT EXISTS zuzez_preferences_stays_retracted BEFORE UPDATE ON zuzez_preferences
WHEN old.retracted_at IS NOT NULL BEGIN
  SELECT RAISE(ABORT, 'a retracted voice preference stays retracted');
END;

CREATE TABLE IF NOT EXISTS notes (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL DEFAULT 'Note',
  content TEXT NOT NULL DEFAULT '',
  preview TEXT NOT NULL DEFAULT '',
  pinned INTEGER NOT NULL DEFAULT 0,
  created TEXT NOT NULL,
  modified TEXT NOT NULL,
  searchable_content TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_notes_order ON notes(pinned DESC, modified DESC);

CREATE TABLE IF NOT EXISTS note_versions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  note_id TEXT NOT NULL REFERENCES notes(id) ON DELETE CASCADE,
  title TEXT NOT NULL,
  content TEXT NOT NULL,
  created TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_note_versions_note ON note_versions(note_id, id);
)" + fts_sql("notes", "searchable_content") + R"(
CREATE TABLE IF NOT EXISTS daily_stats (
  day TEXT PRIMARY KEY,
  words INTEGER NOT NULL DEFAULT 0,
  sessions INTEGER NOT NULL DEFAULT 0,
  asr_ms INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS settings_kv (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS crash_events (
  id TEXT PRIMARY KEY,
  occurred_at TEXT NOT NULL,
  kind TEXT NOT NULL,
  signature TEXT NOT NULL,
  source_file TEXT NOT NULL,
  details TEXT NOT NULL DEFAULT '',
  acknowledged INTEGER NOT NULL DEFAULT 0,
  UNIQUE (kind, source_file, occurred_at)
);
CREATE INDEX IF NOT EXISTS idx_crash_events_occurred ON crash_events(occurred_at DESC);
)";
  return sql;
}

const std::array<std::string, kVersion>& migrations() {
  static const std::array<std::string, kVersion> m = {
      // 1: meetings and their segments, with the segments' full-text table
      R"(CREATE TABLE IF NOT EXISTS meetings (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL DEFAULT 'Meeting',
  source TEXT NOT NULL DEFAULT 'manual',
  started_at TEXT NOT NULL,
  ended_at TEXT,
  duration_seconds REAL NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT 'recording',
  error TEXT,
  processed_through_seconds REAL NOT NULL DEFAULT 0,
  audio_kept INTEGER NOT NULL DEFAULT 1,
  mic_wav_path TEXT,
  summary TEXT,
  summary_model TEXT,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_meetings_started ON meetings(started_at DESC);
CREATE TABLE IF NOT EXISTS meeting_segments (
  id TEXT PRIMARY KEY,
  meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
  start_seconds REAL NOT NULL,
  end_seconds REAL NOT NULL,
  text TEXT NOT NULL DEFAULT '',
  confidence REAL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_segments_meeting ON meeting_segments(meeting_id, start_seconds);
)" + fts_sql("meeting_segments", "text"),
      // 2
      "ALTER TABLE meetings ADD COLUMN diagnostics TEXT;",
      // 3
      R"(ALTER TABLE meetings ADD COLUMN sys_wav_path TEXT;
ALTER TABLE meetings ADD COLUMN tap_rebuilds TEXT;
ALTER TABLE meeting_segments ADD COLUMN track INTEGER NOT NULL DEFAULT 0;)",
      // 4
      "ALTER TABLE meetings ADD COLUMN kind TEXT NOT NULL DEFAULT 'unknown';",
      // 5
      "ALTER TABLE meeting_segments ADD COLUMN cluster_index INTEGER;",
      // 6
      "ALTER TABLE meetings ADD COLUMN asr_model TEXT;",
      // 7: writing samples and at most one custom-rules text
      R"(CREATE TABLE IF NOT EXISTS user_context (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('writing_sample', 'custom_rules')),
  body TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_user_context_one_rules ON user_context(kind)
  WHERE kind = 'custom_rules';)",
      // 8
      R"(CREATE TABLE IF NOT EXISTS transform_runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  created_at TEXT NOT NULL,
  transform_id TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('succeeded','no_changes','timeout','rejected','error','not_editable')),
  reason TEXT,
  input_chars INTEGER NOT NULL DEFAULT 0,
  output_chars INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_transform_runs_created ON transform_runs(created_at DESC);)",
      // 9
      "ALTER TABLE meeting_segments ADD COLUMN suppressed_as_echo INTEGER NOT NULL DEFAULT 0;",
  };
  return m;
}

constexpr std::array<std::string_view, 15> kLateAdditions = {
    "ALTER TABLE transcripts ADD COLUMN speech_seconds REAL NOT NULL DEFAULT 0",
    "ALTER TABLE transcripts ADD COLUMN pipeline_ms INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE transcripts ADD COLUMN raw_text TEXT",
    "ALTER TABLE transcripts ADD COLUMN stages_that_ran TEXT",
    "ALTER TABLE transcripts ADD COLUMN polish_skip_reason TEXT",
    "ALTER TABLE transcripts ADD COLUMN feedback INTEGER",
    "ALTER TABLE failed_dictations ADD COLUMN take_id TEXT",
    "ALTER TABLE failed_dictations ADD COLUMN attempt_text TEXT",
    "ALTER TABLE transcripts ADD COLUMN take_key TEXT",
    "ALTER TABLE transcripts ADD COLUMN pre_edit_text TEXT",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_transcripts_take_key ON transcripts(take_key) "
    "WHERE take_key IS NOT NULL",
    "ALTER TABLE daily_stats ADD COLUMN speech_ms INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE daily_stats ADD COLUMN pipeline_ms INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE dictionary ADD COLUMN source TEXT NOT NULL DEFAULT 'harvest'",
    "ALTER TABLE dictionary ADD COLUMN starred INTEGER NOT NULL DEFAULT 0",
};

constexpr std::array<std::string_view, 9> kSeedTerms = {
    "Murmel", "GitHub", "JavaScript", "TypeScript", "Kubernetes",
    "PostgreSQL", "SQLite", "Python", "Linux",
};

}  // namespace

std::expected<void, std::string> apply_base(Connection& conn) { return conn.exec(base_sql()); }

std::string_view migration_sql(int version) {
  if (version < 1 || version > kVersion) return {};
  return migrations()[static_cast<size_t>(version - 1)];
}

std::expected<void, std::string> migrate(Connection& conn) {
  auto version = conn.query_row("PRAGMA user_version", [](const Statement& r) { return r.int64(0); });
  if (!version) return std::unexpected(version.error());
  if (*version == kVersion) return {};
  if (*version > kVersion) {
    base::logging::warn(kLogTarget, "DB schema version {} is newer than this build expects ({}); leaving it alone",
                        *version, kVersion);
    return {};
  }
  if (*version < 0) {
    base::logging::error(kLogTarget, "no migration defined for schema version {}", *version + 1);
    return {};
  }
  for (int next = static_cast<int>(*version) + 1; next <= kVersion; ++next) {
    base::logging::info(kLogTarget, "applying DB migration {}", next);
    // The statements and the version bump commit together or not at all.
    auto batch = fmt::format("BEGIN IMMEDIATE;\n{}\nPRAGMA user_version = {};\nCOMMIT;", migration_sql(next), next);
    if (auto r = conn.exec(batch); !r) {
      int code = conn.last_error_code();
      (void)conn.exec("ROLLBACK;");
      conn.fail(code, r.error());  // the rollback must not mask why the migration failed
      return std::unexpected(r.error());
    }
  }
  return {};
}

void apply_late_additions(Connection& conn) {
  for (auto sql : kLateAdditions) (void)conn.exec(sql);
}

std::span<const std::string_view> seed_terms() { return kSeedTerms; }

void seed_and_prune_dictionary(Connection& conn) {
  const std::string now = now_text();
  for (auto term : kSeedTerms) {
    (void)conn.execute(
        "INSERT OR IGNORE INTO dictionary (id, term, preferred, hits, created_at, source) "
        "VALUES (?1, ?2, NULL, 0, ?3, 'seed')",
        base::timefmt::uuid_v4(), term, now);
    (void)conn.execute("UPDATE dictionary SET source = 'seed' WHERE term = ?1 COLLATE NOCASE", term);
  }
  (void)conn.exec("DELETE FROM dictionary WHERE preferred IS NOT NULL AND preferred = term");

  std::unordered_set<std::string> seeds;
  for (auto term : kSeedTerms) seeds.insert(base::text::lower(term));
  std::vector<std::string> stale;
  if (auto st = conn.prepare(
          "SELECT id, term FROM dictionary WHERE source = 'harvest' AND preferred IS NULL AND starred = 0")) {
    for (;;) {
      auto row = st->step();
      if (!row || !*row) break;
      std::string term = st->text(1);
      if (!seeds.contains(base::text::lower(term)) && !is_jargon_token(term)) stale.push_back(st->text(0));
    }
  }
  for (const auto& id : stale) (void)conn.execute("DELETE FROM dictionary WHERE id = ?1", id);
}

}  // namespace storage::db::schema
