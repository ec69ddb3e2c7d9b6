#include "storage/history.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/json_fields.h"
#include "base/logging.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "storage/history_query.h"
#include "storage/vocab_harvest.h"

namespace storage::db {

namespace {

using Page = std::vector<TranscriptEntry>;

std::expected<std::string, std::string> required_text(const Statement& row, int col, std::string_view name) {
  if (row.is_null(col)) return std::unexpected(fmt::format("Invalid column type Null at index: {}, name: {}", col, name));
  return row.text(col);
}

// Steps through a bound statement, reading each row's entry and handing it to `take`
// (with the statement, for any further columns). The first failure, `take`'s included,
// ends the run.
template <typename Take>
std::expected<void, std::string> each_entry(Statement& st, Take&& take) {
  for (;;) {
    auto row = st.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    auto e = map_transcript(st);
    if (!e) return std::unexpected(e.error());
    if (auto r = take(std::move(*e), std::as_const(st)); !r) return r;
  }
}

// Prepares `sql` and binds `args` to it.
template <typename... Args>
std::expected<Statement, std::string> bound(Connection& c, const std::string& sql, Args&&... args) {
  auto st = c.prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(std::forward<Args>(args)...); !b) return std::unexpected(b.error());
  return st;
}

template <typename... Args>
std::expected<Page, std::string> run_page(Connection& c, const std::string& sql, Args&&... args) {
  auto st = bound(c, sql, std::forward<Args>(args)...);
  if (!st) return std::unexpected(st.error());
  Page page;
  auto read = each_entry(*st, [&](TranscriptEntry e, const Statement&) -> std::expected<void, std::string> {
    page.push_back(std::move(e));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return page;
}

// A full-text match with what the listing orders by.
struct Match {
  TranscriptEntry entry;
  std::string created_at;  // as stored
  std::int64_t rowid = 0;
};

// Reads the rows of a full-text walk: the entry's columns, then the stored created_at,
// the rowid and whether created_at and id are text. Answers false when one of them is
// not: then only SQLite itself can tell the listing's order.
template <typename... Args>
std::expected<bool, std::string> walk(Connection& c, const std::string& sql, std::vector<Match>& out,
                                      Args&&... args) {
  auto st = bound(c, sql, std::forward<Args>(args)...);
  if (!st) return std::unexpected(st.error());
  bool text_keys = true;
  auto read = each_entry(*st, [&](TranscriptEntry e, const Statement& row) -> std::expected<void, std::string> {
    out.push_back({std::move(e), row.text(13), row.int64(14)});
    text_keys = text_keys && row.int64(15) != 0;
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return text_keys;
}

// The newest full-text matches, in the listing's order (created_at, then id, both
// descending), below the cursor (`at`, `id`) when `at` is not empty.
//
// FTS5 hands out its matches fastest in rowid order and can stop early there, while
// ordering all matches by created_at means reading and sorting every one of them: a
// one-letter prefix over a long history matches most of it. Rows are inserted as they
// are created, so walking rowids downwards finds the newest matches first; but a row
// may carry an older or newer time than its place, so the walk only narrows the
// search. The first `lim` matches of the walk have created_at >= `oldest` (the least of
// theirs), so the true first `lim` do too; the rows with such a time are found through
// the created_at index, and those of them below the walk's lowest rowid are searched as
// well. When rows follow their times that second search is empty. Fewer than `lim`
// matches in the walk are all the matches there are.
std::expected<Page, std::string> fts_page(Connection& c, const std::string& match, const std::string& at,
                                          const std::string& id, std::int64_t lim) {
  const std::string below = at.empty() ? "" : " AND t.created_at <= ?2 AND (t.created_at < ?2 OR t.id < ?3)";
  const std::string select =
      "SELECT " + std::string(kTranscriptColumnsT) +
      ", t.created_at, f.rowid, typeof(t.created_at) = 'text' AND typeof(t.id) = 'text' "
      "FROM transcripts_fts f CROSS JOIN transcripts t ON t.rowid = f.rowid WHERE transcripts_fts MATCH ?1" +
      below;
  std::vector<Match> found;
  auto text_keys = walk(c, select + " ORDER BY f.rowid DESC LIMIT ?4", found, match, at, id, lim);
  if (!text_keys) return std::unexpected(text_keys.error());
  if (*text_keys && std::cmp_equal(found.size(), lim)) {
    const std::string oldest =
        std::min_element(found.begin(), found.end(), [](const Match& a, const Match& b) {
          return a.created_at < b.created_at;
        })->created_at;
    const std::int64_t walked_down_to = found.back().rowid;
    // MIN(+rowid), not MIN(rowid): the latter would walk the table in rowid order.
    auto floor = c.query_row("SELECT MIN(+rowid) FROM transcripts WHERE created_at >= ?1",
                             [](const Statement& r) { return r.int64(0); }, oldest);
    if (!floor) return std::unexpected(floor.error());
    if (*floor < walked_down_to)
      text_keys = walk(c, select + " AND f.rowid >= ?5 AND f.rowid < ?6 AND t.created_at >= ?7", found, match, at,
                       id, lim, *floor, walked_down_to, oldest);
    if (!text_keys) return std::unexpected(text_keys.error());
  }
  if (!*text_keys) {
    return run_page(c,
                    "SELECT " + std::string(kTranscriptColumnsT) +
                        " FROM transcripts t JOIN transcripts_fts f ON t.rowid = f.rowid "
                        "WHERE transcripts_fts MATCH ?1" +
                        below + " ORDER BY t.created_at DESC, t.id DESC LIMIT ?4",
                    match, at, id, lim);
  }
  // Text compares byte by byte here as in SQLite, so this is the statement's order.
  std::sort(found.begin(), found.end(), [](const Match& a, const Match& b) {
    return std::tie(a.created_at, a.entry.id) > std::tie(b.created_at, b.entry.id);
  });
  Page page;
  for (auto& m : found) {
    if (std::cmp_greater_equal(page.size(), lim)) break;
    page.push_back(std::move(m.entry));
  }
  return page;
}

void rebuild_day(Database& db, Instant t) {
  if (auto r = db.recompute_daily_stats_for(t); !r) base::logging::warn(kLogTarget, "daily rollup: {}", r.error());
}

}  // namespace

nlohmann::ordered_json to_json(const TranscriptEntry& e) {
  nlohmann::ordered_json j;
  MURMEL_JSON_FIELDS(j, e, id, text, backend, asr_seconds, speech_seconds, pipeline_ms, word_count);
  j["createdAt"] = format_dt(e.created_at, /*zulu=*/true);
  MURMEL_JSON_FIELDS(j, e, source_app, raw_text, stages_that_ran, polish_skip_reason, feedback);
  return j;
}

std::expected<HistoryCursor, std::string> cursor_from_json(const nlohmann::json& j) {
  if (!j.is_object()) return std::unexpected("the history cursor must be an object with createdAt and id");
  auto created = j.find("createdAt");
  if (created == j.end() || !created->is_string()) return std::unexpected("the history cursor lacks its createdAt text");
  auto id = j.find("id");
  if (id == j.end() || !id->is_string()) return std::unexpected("the history cursor lacks its id text");
  auto at = parse_rfc3339(created->get_ref<const std::string&>());
  if (!at) return std::unexpected(fmt::format("the history cursor's createdAt is not an RFC 3339 time: {}",
                                              created->get_ref<const std::string&>()));
  return HistoryCursor{*at, id->get<std::string>()};
}

TranscriptEntry new_transcript_entry(const NewTranscript& t) {
  TranscriptEntry e;
  e.id = base::timefmt::uuid_v4();
  e.text = t.text;
  e.backend = t.backend;
  e.asr_seconds = t.asr_seconds;
  // fmax drops a NaN in favour of 0.
  e.speech_seconds = std::fmax(t.speech_seconds, 0.0);
  e.pipeline_ms = t.pipeline_ms < 0 ? 0 : t.pipeline_ms;
  e.word_count = static_cast<std::int64_t>(base::text::word_count(t.text));
  e.created_at = t.created_at;
  e.source_app = t.source_app;
  // A blank raw text says nothing about the take: fall back to the delivered text so
  // "undo the cleanup" always has something to compare.
  e.raw_text = (t.raw_text && !base::text::trim(*t.raw_text).empty()) ? *t.raw_text : t.text;
  return e;
}

std::expected<TranscriptEntry, std::string> map_transcript(const Statement& row) {
  TranscriptEntry e;
  auto id = required_text(row, 0, "id");
  if (!id) return std::unexpected(id.error());
  auto text = required_text(row, 1, "text");
  if (!text) return std::unexpected(text.error());
  auto backend = required_text(row, 2, "backend");
  if (!backend) return std::unexpected(backend.error());
  e.id = std::move(*id);
  e.text = std::move(*text);
  e.backend = std::move(*backend);
  e.asr_seconds = row.real(3);
  e.speech_seconds = row.real(4);
  e.pipeline_ms = row.int64(5);
  e.word_count = row.int64(6);
  e.source_app = row.opt_text(7);
  e.created_at = parse_dt(row.text(8));
  e.raw_text = row.opt_text(9);
  e.stages_that_ran = row.opt_text(10);
  e.polish_skip_reason = row.opt_text(11);
  e.feedback = row.opt_int64(12);
  return e;
}

std::expected<void, std::string> insert_transcript_row_tx(Connection& conn, const TranscriptEntry& e) {
  auto r = conn.execute(
      "INSERT INTO transcripts (id, text, backend, asr_seconds, speech_seconds, pipeline_ms, word_count, "
      "source_app, created_at, raw_text) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      e.id, e.text, e.backend, e.asr_seconds, e.speech_seconds, e.pipeline_ms, e.word_count, e.source_app,
      format_dt(e.created_at), e.raw_text);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, std::string> store_take_tx(Connection& c, const TranscriptEntry& entry,
                                               const std::optional<std::string>& take_key) {
  // Learning is a bonus: a failed harvest must never cost the user their dictation.
  (void)learn_from_transcript_tx(c, entry.text);
  if (auto r = insert_transcript_row_tx(c, entry); !r) return r;
  if (take_key) {
    // The unique index on take_key is what keeps one take from being stored twice.
    auto r = c.execute("UPDATE transcripts SET take_key = ?2 WHERE id = ?1", entry.id, *take_key);
    if (!r) return std::unexpected(r.error());
  }
  return {};
}

std::expected<TranscriptEntry, std::string> insert_transcript_for_take(Database& db, const NewTranscript& t,
                                                                       std::optional<std::string> take_key) {
  TranscriptEntry entry = new_transcript_entry(t);
  auto stored = db.with_transaction([&](Connection& c) { return store_take_tx(c, entry, take_key); });
  if (!stored) return std::unexpected(stored.error());
  rebuild_day(db, entry.created_at);
  return entry;
}

std::expected<TranscriptEntry, std::string> insert_transcript(Database& db, std::string text, std::string backend,
                                                              std::int64_t pipeline_ms,
                                                              std::optional<std::string> source_app,
                                                              double asr_seconds, double speech_seconds) {
  return insert_transcript_for_take(db,
                                    NewTranscript{.text = std::move(text),
                                                  .backend = std::move(backend),
                                                  .pipeline_ms = pipeline_ms,
                                                  .source_app = std::move(source_app),
                                                  .created_at = std::chrono::system_clock::now(),
                                                  .raw_text = std::nullopt,
                                                  .asr_seconds = asr_seconds,
                                                  .speech_seconds = speech_seconds},
                                    std::nullopt);
}

std::expected<std::vector<TranscriptEntry>, std::string> list_transcripts_page(
    Database& db, std::int64_t limit, std::optional<std::string_view> query,
    const std::optional<HistoryCursor>& cursor) {
  return db.with_conn([&](Connection& c) -> std::expected<Page, std::string> {
    const std::string_view q = query ? base::text::trim(*query) : std::string_view{};
    const std::int64_t lim = limit < 0 ? 0 : limit;
    // Stored times share one UTC text form, so the cursor compares as text.
    const std::string at = cursor ? format_dt(cursor->created_at) : std::string{};
    const std::string id = cursor ? cursor->id : std::string{};
    const std::string cols(kTranscriptColumns);

    if (q.empty()) {
      if (!cursor)
        return run_page(c, "SELECT " + cols + " FROM transcripts ORDER BY created_at DESC, id DESC LIMIT ?1", lim);
      return run_page(c,
                      "SELECT " + cols +
                          " FROM transcripts WHERE created_at <= ?1 AND (created_at < ?1 OR id < ?2) "
                          "ORDER BY created_at DESC, id DESC LIMIT ?3",
                      at, id, lim);
    }

    if (lim == 0) return Page{};
    if (auto found = fts_page(c, fts_prefix_query(q), at, id, lim)) return found;

    // Whatever broke the full-text search (a damaged or missing index, a query FTS5
    // cannot read), the user still gets the plain substring matches.
    return run_page(c,
                    "SELECT " + cols +
                        " FROM transcripts WHERE text LIKE ?1 "
                        "AND (?2 = '' OR (created_at <= ?2 AND (created_at < ?2 OR id < ?3))) "
                        "ORDER BY created_at DESC, id DESC LIMIT ?4",
                    "%" + std::string(q) + "%", at, id, lim);
  });
}

std::expected<std::size_t, std::string> for_each_transcript(Database& db, const TranscriptVisitor& visit) {
  return db.with_conn([&](Connection& c) -> std::expected<std::size_t, std::string> {
    auto st = c.prepare("SELECT " + std::string(kTranscriptColumns) +
                        " FROM transcripts ORDER BY created_at ASC, id ASC");
    if (!st) return std::unexpected(st.error());
    std::size_t count = 0;
    auto walked = each_entry(*st, [&](TranscriptEntry e, const Statement&) -> std::expected<void, std::string> {
      if (auto v = visit(e); !v) return v;
      ++count;
      return {};
    });
    if (!walked) return std::unexpected(walked.error());
    return count;
  });
}

std::expected<void, std::string> delete_transcript(Database& db, std::string_view id) {
  auto removed = db.with_conn([&](Connection& c) -> std::expected<std::optional<std::string>, std::string> {
    auto created = c.query_row("SELECT created_at FROM transcripts WHERE id = ?1",
                               [](const Statement& r) { return r.text(0); }, id);
    std::optional<std::string> found;
    if (created)
      found = std::move(*created);
    else if (created.error() != kNoRows)
      return std::unexpected(created.error());
    if (auto r = c.execute("DELETE FROM transcripts WHERE id = ?1", id); !r) return std::unexpected(r.error());
    return found;
  });
  if (!removed) return std::unexpected(removed.error());
  if (*removed) rebuild_day(db, parse_dt(**removed));
  return {};
}

std::expected<std::vector<std::filesystem::path>, std::string> clear_transcripts(Database& db) {
  return db.with_conn([](Connection& c) -> std::expected<std::vector<std::filesystem::path>, std::string> {
    auto cleared = in_transaction(c, [](Connection& c) -> std::expected<std::vector<std::filesystem::path>, std::string> {
      std::vector<std::filesystem::path> paths;
      auto st = c.prepare("SELECT wav_path FROM failed_dictations");
      if (!st) return std::unexpected(st.error());
      for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        paths.emplace_back(st->text(0));
      }
      for (const char* sql : {
               "DELETE FROM transcripts",
               // Harvested words the user never curated go with the history they came from.
               "DELETE FROM dictionary WHERE source = 'harvest' AND preferred IS NULL AND starred = 0",
               "DELETE FROM daily_stats",
               "DELETE FROM take_chunks",
               "DELETE FROM failed_dictations",
           })
        if (auto r = c.exec(sql); !r) return std::unexpected(r.error());
      return paths;
    });
    if (!cleared) return cleared;
    // The rows are committed as gone; failing here must not keep the audio files of
    // the erased dictations on disk, so the paths are answered regardless.
    if (auto r = c.exec(
            "INSERT INTO transcripts_fts(transcripts_fts) VALUES('rebuild');"
            "PRAGMA wal_checkpoint(TRUNCATE);"
            "VACUUM;"
            "PRAGMA wal_checkpoint(TRUNCATE);");
        !r)
      base::logging::warn(kLogTarget, "clear history: maintenance after the erase failed: {}", r.error());
    return cleared;
  });
}

}  // namespace storage::db
