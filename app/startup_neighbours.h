#pragma once
// What start-up calls in subsystems that are not built yet, each answering as a
// subsystem with nothing to do would. Each is replaced by the real one when its
// subsystem lands.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "storage/db.h"

namespace app::startup_neighbours {

// Stale voice WAVs removed from the recordings folder (the audio side's sweep).
std::size_t sweep_stale_wavs(const std::filesystem::path& recordings);

// Interrupted dictations turned into failed-take rows.
std::size_t recover_dictation(storage::db::Database& db, const std::filesystem::path& recovery);
// Crash reports of earlier runs recorded.
std::size_t crash_ingest(storage::db::Database& db, const std::filesystem::path& logs);

}  // namespace app::startup_neighbours
