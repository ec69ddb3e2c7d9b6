#include "app/startup_neighbours.h"

#include <fmt/format.h>

#include "audio/recovery.h"
#include "dictation/launch_recovery.h"
#include "support/crash.h"

namespace app::startup_neighbours {

std::size_t sweep_stale_wavs(const std::filesystem::path& recordings) {
  return audio::record::sweep_stale_wavs(recordings);
}

std::size_t recover_dictation(storage::db::Database& db, const std::filesystem::path& recovery) {
  return dictation::take::recover_dictation(db, recovery);
}
std::size_t crash_ingest(storage::db::Database& db, const std::filesystem::path& logs) {
  return support::crash::ingest(db, logs);
}

}  // namespace app::startup_neighbours
