#include "dictation/kept_takes.h"

#include <algorithm>

#include "base/logging.h"
#include "dictation/retry_gate.h"
#include "support/erase.h"

namespace dictation::take {
namespace {

constexpr std::string_view kTarget = "murmel::dictation::kept";

struct KeepTexts {
  std::string_view not_recoverable;
  std::string_view row_not_written;
  std::string_view kept;
};

std::optional<storage::db::FailedDictation> keep(storage::db::Database& db, const std::filesystem::path& recovery,
                                                 audio::record::ClipWav& clip, std::optional<std::string> source_app,
                                                 std::string_view error, double speech_seconds,
                                                 const KeepTexts& texts) {
  auto kept = clip.keep_for_recovery(recovery);
  if (!kept) {
    base::logging::warn(kTarget, fmt::runtime(texts.not_recoverable), kept.error());
    return std::nullopt;
  }
  const double seconds = std::max(speech_seconds, 0.0);
  auto row =
      storage::db::record_failed_dictation_for_take(db, *kept, error, std::move(source_app), std::nullopt, seconds);
  if (!row) {
    base::logging::warn(kTarget, fmt::runtime(texts.row_not_written), row.error());
    std::error_code ec;
    std::filesystem::remove(*kept, ec);
    return std::nullopt;
  }
  base::logging::info(kTarget, fmt::runtime(texts.kept), row->id, seconds);
  return std::move(*row);
}

}  // namespace

std::optional<storage::db::FailedDictation> keep_failed_take(storage::db::Database& db,
                                                             const std::filesystem::path& recovery,
                                                             audio::record::ClipWav& clip,
                                                             std::optional<std::string> source_app,
                                                             std::string_view error, double speech_seconds) {
  return keep(db, recovery, clip, std::move(source_app), error, speech_seconds,
              {"failed take not recoverable (clip could not be kept): {}",
               "failed-dictation row not written ({}) — removing kept clip",
               "MV52 recovery: kept failed take {} ({:.2f}s) for retry"});
}

std::optional<storage::db::FailedDictation> keep_cancelled_take(storage::db::Database& db,
                                                                const std::filesystem::path& recovery,
                                                                audio::record::ClipWav& clip,
                                                                std::optional<std::string> source_app,
                                                                double speech_seconds) {
  return keep(db, recovery, clip, std::move(source_app), "cancelled", speech_seconds,
              {"cancelled take not recoverable (clip could not be kept): {}",
               "cancelled-take row not written ({}) — removing kept clip",
               "M3-D: cancelled take {} ({:.2f}s) parked for retry"});
}

void remove_row_clip(const std::filesystem::path& recovery, const std::filesystem::path& named) {
  const support::erase::Confinement guard({{}, recovery, {}});
  support::erase::EraseReport ignored;
  support::erase::remove_named_file(ignored, guard, named);
}

void purge_expired_failed_takes(storage::db::Database& db, const std::filesystem::path& recovery,
                                storage::db::Instant now) {
  auto paths = storage::db::purge_failed_dictations(db, now - kKeptTakeRetention);
  if (!paths) {
    base::logging::warn(kTarget, "failed-take purge skipped: {}", paths.error());
    return;
  }
  for (const auto& p : *paths) remove_row_clip(recovery, p);
  if (!paths->empty())
    base::logging::info(kTarget, "MV52 retention: purged {} failed take(s) older than {} days", paths->size(), 7);
}

storage::db::FailedDictation failed_row_for_display(storage::db::FailedDictation row) {
  if (row.partial_text) {
    auto kept = gated_words(*row.partial_text);
    row.partial_text = kept.empty() ? std::nullopt : std::optional<std::string>(std::move(kept));
  }
  return row;
}

std::expected<std::vector<storage::db::FailedDictation>, std::string> list_failed_dictations(
    storage::db::Database& db, const std::filesystem::path& recovery, storage::db::Instant now) {
  purge_expired_failed_takes(db, recovery, now);
  auto rows = storage::db::list_failed_dictations(db);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (auto& r : *rows) r = failed_row_for_display(std::move(r));
  return std::move(*rows);
}

std::expected<void, std::string> discard_failed_dictation(storage::db::Database& db,
                                                          const std::filesystem::path& recovery, std::string_view id) {
  auto path = storage::db::delete_failed_dictation(db, id);
  if (!path) return std::unexpected(std::move(path.error()));
  if (*path) remove_row_clip(recovery, **path);
  return {};
}

}  // namespace dictation::take
