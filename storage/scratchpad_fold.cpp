#include "storage/scratchpad_fold.h"

#include <vector>

#include "storage/notes.h"

namespace storage::db {

namespace {

struct LegacyNote {
  std::string id, title, body, updated_at;
};

}  // namespace

std::expected<void, std::string> fold_legacy_scratchpad(Connection& conn) {
  auto tables = conn.query_row("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'scratchpad'",
                               [](const Statement& r) { return r.int64(0); });
  if (!tables) return std::unexpected(tables.error());
  if (*tables == 0) return {};

  std::vector<LegacyNote> rows;
  {
    auto st = conn.prepare("SELECT id, title, body, updated_at FROM scratchpad");
    if (!st) return std::unexpected(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      rows.push_back({st->text(0), st->text(1), st->text(2), st->text(3)});
    }
  }

  return in_transaction(
      conn,
      [&](Connection& c) -> std::expected<void, std::string> {
        for (const auto& n : rows) {
          auto inserted = c.execute(
              "INSERT OR IGNORE INTO notes (id, title, content, preview, pinned, created, modified, "
              "searchable_content) VALUES (?1, ?2, ?3, ?4, 0, ?5, ?5, ?6)",
              n.id, n.title, n.body, note_preview(n.body), n.updated_at, n.title + "\n" + n.body);
          if (!inserted) return std::unexpected(inserted.error());
          if (*inserted != 1) continue;  // that id already names a note: keep the note as it is
          auto version = c.execute(
              "INSERT INTO note_versions (note_id, title, content, created) VALUES (?1, ?2, ?3, ?4)", n.id,
              n.title, n.body, n.updated_at);
          if (!version) return std::unexpected(version.error());
        }
        auto dropped = c.exec("DROP TABLE scratchpad");
        if (!dropped) return std::unexpected(dropped.error());
        return {};
      },
      Transaction::Kind::Immediate);
}

}  // namespace storage::db
