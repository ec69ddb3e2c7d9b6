#include "dictation/kept_takes.h"

#include <algorithm>

#include "app/logging.h"

namespace take {
namespace {

constexpr std::string_view kTarget = "murmel::dictation::kept";

struct KeepTexts {
  std::string_view not_recoverable;
  std::string_view row_not_written;
  std::string_view kept;
};

std::optional<db::FailedDictation> keep(db::Database& db, const std::filesystem::path& recovery,
                                        record::ClipWav& clip, std::optional<std::string> source_app,
                                        std::string_view error, double speech_seconds, const KeepTexts& texts) {
  auto kept = clip.keep_for_recovery(recovery);
  if (!kept) {
    logging::warn(kTarget, fmt::runtime(texts.not_recoverable), kept.error());
    return std::nullopt;
  }
  const double seconds = std::max(speech_seconds, 0.0);
  auto row = db::record_failed_dictation_for_take(db, *kept, error, std::move(source_app), std::nullopt, seconds);
  if (!row) {
    logging::warn(kTarget, fmt::runtime(texts.row_not_written), row.error());
    std::error_code ec;
    std::filesystem::remove(*kept, ec);
    return std::nullopt;
  }
  logging::info(kTarget, fmt::runtime(texts.kept), row->id, seconds);
  return std::move(*row);
}

}  // namespace

std::optional<db::FailedDictation> keep_failed_take(db::Database& db, const std::filesystem::path& recovery,
                                                    record::ClipWav& clip, std::optional<std::string> source_app,
                                                    std::string_view error, double speech_seconds) {
  return keep(db, recovery, clip, std::move(source_app), error, speech_seconds,
              {"failed take not recoverable (clip could not be kept): {}",
               "failed-dictation row not written ({}) — removing kept clip",
               "MV52 recovery: kept failed take {} ({:.2f}s) for retry"});
}

std::optional<db::FailedDictation> keep_cancelled_take(db::Database& db, const std::filesystem::path& recovery,
                                                       record::ClipWav& clip, std::optional<std::string> source_app,
                                                       double speech_seconds) {
  return keep(db, recovery, clip, std::move(source_app), "cancelled", speech_seconds,
              {"cancelled take not recoverable (clip could not be kept): {}",
               "cancelled-take row not written ({}) — removing kept clip",
               "M3-D: cancelled take {} ({:.2f}s) parked for retry"});
}

}  // namespace take
