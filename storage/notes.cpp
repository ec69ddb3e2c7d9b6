#include "storage/notes.h"

#include <fmt/format.h>

#include "base/json_fields.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "storage/history_query.h"
#include "storage/typed_row.h"

namespace storage::db {

namespace {

using Notes = std::vector<Note>;

constexpr std::string_view kNoteColumnsN = "n.id, n.title, n.content, n.preview, n.pinned, n.created, n.modified";

template <typename... Args>
std::expected<Notes, std::string> read_notes(Connection& c, const std::string& sql, Args&&... args) {
  return typed::read_all(c, sql, map_note, std::forward<Args>(args)...);
}

std::expected<Note, std::string> read_back(Database& db, const std::string& id) {
  auto n = get_note(db, id);
  if (!n) return std::unexpected(n.error());
  if (!*n) return std::unexpected(std::string("note vanished"));
  return std::move(**n);
}

}  // namespace

std::string note_preview(std::string_view content) {
  constexpr std::size_t kPreviewChars = 140;
  std::size_t start = 0;
  while (start <= content.size()) {
    std::size_t nl = content.find('\n', start);
    std::string_view line = content.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::text::trim(line);
    if (!line.empty()) {
      std::size_t i = 0, n = 0;
      while (i < line.size() && n < kPreviewChars) {
        base::text::next(line, i);
        ++n;
      }
      return std::string(line.substr(0, i));
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return {};
}

nlohmann::ordered_json to_json(const Note& n) {
  nlohmann::ordered_json j;
  MURMEL_JSON_FIELDS(j, n, id, title, content, preview, pinned);
  j["created"] = format_dt(n.created, true);
  j["modified"] = format_dt(n.modified, true);
  return j;
}

nlohmann::ordered_json to_json(const NoteVersion& v) {
  nlohmann::ordered_json j;
  MURMEL_JSON_FIELDS(j, v, id, note_id, title, content);
  j["created"] = format_dt(v.created, true);
  return j;
}

std::expected<Note, std::string> map_note(const Statement& row) {
  using typed::take;
  Note n;
  std::string err, created, modified;
  std::int64_t pinned = 0;
  take(typed::text(row, 0), n.id, err);
  take(typed::text(row, 1), n.title, err);
  take(typed::text(row, 2), n.content, err);
  take(typed::text(row, 3), n.preview, err);
  take(typed::int64(row, 4), pinned, err);
  take(typed::text(row, 5), created, err);
  take(typed::text(row, 6), modified, err);
  if (!err.empty()) return std::unexpected(err);
  n.pinned = pinned != 0;
  n.created = parse_dt(std::move(created));
  n.modified = parse_dt(std::move(modified));
  return n;
}

std::expected<void, std::string> upsert_note(Connection& c, std::string_view id, std::string_view title,
                                             std::string_view content) {
  const std::string now = now_text();
  auto r = c.execute(
      "INSERT INTO notes (id, title, content, preview, pinned, created, modified, searchable_content) "
      "VALUES (?1, ?2, ?3, ?4, 0, ?5, ?5, ?6) "
      "ON CONFLICT(id) DO UPDATE SET title = excluded.title, content = excluded.content, "
      "preview = excluded.preview, modified = excluded.modified, searchable_content = excluded.searchable_content",
      id, title, content, note_preview(content), now, fmt::format("{}\n{}", title, content));
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<std::vector<Note>, std::string> list_notes(Database& db) {
  return db.with_conn([](Connection& c) {
    return read_notes(c, fmt::format("SELECT {} FROM notes ORDER BY pinned DESC, modified DESC", kNoteColumns));
  });
}

std::expected<std::optional<Note>, std::string> get_note(Database& db, std::string_view id) {
  return db.with_conn([&](Connection& c) -> std::expected<std::optional<Note>, std::string> {
    auto found = read_notes(c, fmt::format("SELECT {} FROM notes WHERE id = ?1", kNoteColumns), id);
    if (!found) return std::unexpected(found.error());
    if (found->empty()) return std::nullopt;
    return std::move(found->front());
  });
}

std::expected<Note, std::string> save_note_draft(Database& db, std::optional<std::string> id, std::string_view title,
                                                 std::string_view content) {
  const std::string note_id = id ? std::move(*id) : base::timefmt::uuid_v4();
  auto saved = db.with_conn([&](Connection& c) { return upsert_note(c, note_id, title, content); });
  if (!saved) return std::unexpected(saved.error());
  return read_back(db, note_id);
}

std::expected<Note, std::string> finalize_note(Database& db, std::optional<std::string> id, std::string_view title,
                                               std::string_view content) {
  const std::string note_id = id ? std::move(*id) : base::timefmt::uuid_v4();
  auto saved = db.with_transaction([&](Connection& c) -> std::expected<void, std::string> {
    if (auto r = upsert_note(c, note_id, title, content); !r) return r;
    auto v = c.execute("INSERT INTO note_versions (note_id, title, content, created) VALUES (?1, ?2, ?3, ?4)",
                       note_id, title, content, now_text());
    if (!v) return std::unexpected(v.error());
    return {};
  });
  if (!saved) return std::unexpected(saved.error());
  return read_back(db, note_id);
}

std::expected<void, std::string> delete_note(Database& db, std::string_view id) {
  return db.with_transaction([&](Connection& c) -> std::expected<void, std::string> {
    if (auto r = c.execute("DELETE FROM note_versions WHERE note_id = ?1", id); !r) return std::unexpected(r.error());
    if (auto r = c.execute("DELETE FROM notes WHERE id = ?1", id); !r) return std::unexpected(r.error());
    return {};
  });
}

std::expected<void, std::string> set_note_pinned(Database& db, std::string_view id, bool pinned) {
  return db.with_conn([&](Connection& c) -> std::expected<void, std::string> {
    if (auto r = c.execute("UPDATE notes SET pinned = ?2 WHERE id = ?1", id, pinned); !r)
      return std::unexpected(r.error());
    return {};
  });
}

std::expected<std::vector<Note>, std::string> search_notes(Database& db, std::string_view query) {
  const std::string q(base::text::trim(query));
  if (q.empty()) return list_notes(db);
  return db.with_conn([&](Connection& c) -> std::expected<Notes, std::string> {
    auto fts = read_notes(c,
                          fmt::format("SELECT {} FROM notes_fts f JOIN notes n ON n.rowid = f.rowid "
                                      "WHERE notes_fts MATCH ?1 ORDER BY n.pinned DESC, n.modified DESC",
                                      kNoteColumnsN),
                          fts_prefix_query(q));
    if (fts) return fts;
    // The user's text is bound, never spliced; its % and _ act as LIKE wildcards.
    return read_notes(c,
                      fmt::format("SELECT {} FROM notes WHERE searchable_content LIKE ?1 "
                                  "ORDER BY pinned DESC, modified DESC",
                                  kNoteColumns),
                      "%" + q + "%");
  });
}

std::expected<std::vector<NoteVersion>, std::string> list_note_versions(Database& db, std::string_view note_id) {
  return db.with_conn([&](Connection& c) -> std::expected<std::vector<NoteVersion>, std::string> {
    return typed::read_all(
        c, "SELECT id, note_id, title, content, created FROM note_versions WHERE note_id = ?1 ORDER BY id DESC",
        [](const Statement& row) -> std::expected<NoteVersion, std::string> {
          using typed::take;
          NoteVersion v;
          std::string err, created;
          take(typed::int64(row, 0), v.id, err);
          take(typed::text(row, 1), v.note_id, err);
          take(typed::text(row, 2), v.title, err);
          take(typed::text(row, 3), v.content, err);
          take(typed::text(row, 4), created, err);
          if (!err.empty()) return std::unexpected(err);
          v.created = parse_dt(std::move(created));
          return v;
        },
        note_id);
  });
}

}  // namespace storage::db
