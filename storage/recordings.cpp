// The store's side of erasing kept audio: it forgets rows and paths and hands the paths
// back; deleting the files is the caller's job, done after the lock is released.
#include "base/logging.h"
#include "storage/db.h"

namespace storage::db {

namespace {

using Paths = std::vector<std::filesystem::path>;

// Appends, row by row, each of the first `columns` columns that is not NULL.
std::expected<void, std::string> append_paths(Connection& c, std::string_view sql, int columns, Paths& out) {
  auto st = c.prepare(sql);
  if (!st) return std::unexpected(st.error());
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    for (int col = 0; col < columns; ++col)
      if (auto p = st->opt_text(col)) out.emplace_back(std::move(*p));
  }
}

// Each meeting's microphone path, then its system path, when set.
std::expected<void, std::string> append_meeting_paths(Connection& c, Paths& out) {
  return append_paths(c, "SELECT mic_wav_path, sys_wav_path FROM meetings", 2, out);
}

}  // namespace

std::expected<Paths, std::string> Database::forget_all_recordings() {
  return with_conn([](Connection& c) -> std::expected<Paths, std::string> {
    auto forgotten = in_transaction(c, [](Connection& c) -> std::expected<Paths, std::string> {
      Paths paths;
      if (auto r = append_paths(c, "SELECT wav_path FROM failed_dictations", 1, paths); !r)
        return std::unexpected(r.error());
      if (auto r = append_meeting_paths(c, paths); !r) return std::unexpected(r.error());
      for (const char* sql : {
               "DELETE FROM failed_dictations",
               "DELETE FROM take_chunks",
               "UPDATE meetings SET mic_wav_path = NULL, sys_wav_path = NULL, audio_kept = 0 "
               "WHERE mic_wav_path IS NOT NULL OR sys_wav_path IS NOT NULL",
           })
        if (auto r = c.exec(sql); !r) return std::unexpected(r.error());
      return paths;
    });
    if (!forgotten) return forgotten;
    // The forgotten rows must not linger in the log file once the user asked for them gone.
    if (auto r = c.exec("PRAGMA wal_checkpoint(TRUNCATE);"); !r)
      base::logging::warn(kLogTarget, "delete all recordings: checkpoint failed: {}", r.error());
    return forgotten;
  });
}

std::expected<Paths, std::string> Database::meeting_audio_paths() {
  return with_conn([](Connection& c) -> std::expected<Paths, std::string> {
    Paths paths;
    if (auto r = append_meeting_paths(c, paths); !r) return std::unexpected(r.error());
    return paths;
  });
}

}  // namespace storage::db
