#include "dictation/transform_runs.h"

#include "storage/dt.h"

namespace dictation::transforms {

std::expected<std::int64_t, std::string> record_transform_run(storage::db::Database& db, const TransformRun& run) {
  return db.with_conn([&](storage::db::Connection& c) -> std::expected<std::int64_t, std::string> {
    auto w = c.execute(
        "INSERT INTO transform_runs (created_at, transform_id, status, reason, input_chars, output_chars) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        storage::db::now_text(), run.transform_id, stored_word(run.status), run.reason,
        static_cast<std::int64_t>(run.input_chars), static_cast<std::int64_t>(run.output_chars));
    if (!w) return std::unexpected(w.error());
    return c.last_insert_rowid();
  });
}

}  // namespace dictation::transforms
