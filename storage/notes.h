#pragma once
// Scratchpad notes: plain text the user types or dictates into, kept in `notes` and
// found through `notes_fts`. A draft save (sent while typing) changes only the note; a
// finalize (focus lost, tab switch, save, dictation landing) also appends one version
// to `note_versions`, so versions are never written per keystroke.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/db.h"

namespace storage::db {

struct Note {
  std::string id;
  std::string title;  // as given: the callers choose the fallback for a blank title
  std::string content;
  std::string preview;
  bool pinned = false;
  Instant created{};
  Instant modified{};
};
// {"id", "title", "content", "preview", "pinned", "created", "modified"}; times end in "Z".
nlohmann::ordered_json to_json(const Note& n);

struct NoteVersion {
  std::int64_t id = 0;
  std::string note_id;
  std::string title;
  std::string content;
  Instant created{};
};
// {"id", "noteId", "title", "content", "created"}.
nlohmann::ordered_json to_json(const NoteVersion& v);

// The columns every note read selects, in the order map_note reads them.
inline constexpr std::string_view kNoteColumns = "id, title, content, preview, pinned, created, modified";

std::expected<Note, std::string> map_note(const Statement& row);

// The first non-blank line of a note's content, trimmed, cut to 140 characters; "" when
// every line is blank.
std::string note_preview(std::string_view content);

// Inserts the note, or updates its title, content, preview and modified time while
// keeping pinned and created, on the caller's connection or open transaction.
std::expected<void, std::string> upsert_note(Connection& c, std::string_view id, std::string_view title,
                                             std::string_view content);

// Pinned first, then the most recently modified.
std::expected<std::vector<Note>, std::string> list_notes(Database& db);
std::expected<std::optional<Note>, std::string> get_note(Database& db, std::string_view id);
// Saves without a version; a note without an id gets a new one. Answers the note as
// read back ("note vanished" when it was deleted meanwhile).
std::expected<Note, std::string> save_note_draft(Database& db, std::optional<std::string> id, std::string_view title,
                                                 std::string_view content);
// Saves and appends one version, both or neither; every call adds a version.
std::expected<Note, std::string> finalize_note(Database& db, std::optional<std::string> id, std::string_view title,
                                               std::string_view content);
// Removes the note with its versions; an unknown id is no error.
std::expected<void, std::string> delete_note(Database& db, std::string_view id);
// Leaves the modified time; an unknown id is no error.
std::expected<void, std::string> set_note_pinned(Database& db, std::string_view id, bool pinned);
// Notes whose title or content has a word starting with each query word, in list order;
// a blank query lists every note. When the full-text index cannot answer, a plain
// substring match does.
std::expected<std::vector<Note>, std::string> search_notes(Database& db, std::string_view query);
// Newest first.
std::expected<std::vector<NoteVersion>, std::string> list_note_versions(Database& db, std::string_view note_id);

}  // namespace storage::db
