#pragma once
// Takes that a crash, a forced quit or a power loss interrupted, rebuilt at launch from
// what the capture left on disk and offered as failed takes with whatever text their
// decode had saved. Nothing is decoded, pasted or announced at launch.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "audio/recovery.h"
#include "storage/db.h"
#include "storage/dt.h"

namespace dictation::take {

inline constexpr std::string_view kRecoveredAfterCrash = "recovered after crash";
inline constexpr std::string_view kRecoveredMidTranscription = "recovered mid-transcription — not finished";

// Purges expired kept takes and saved text, then adopts the journals' takes and the
// unfinished decodes' takes, in that order. Answers how many were offered. On the
// in-memory fallback store it does nothing: its rows vanish at exit, so the files on
// disk wait for a launch that can keep them.
std::size_t recover_dictation(storage::db::Database& db, const std::filesystem::path& recovery,
                              storage::db::Instant now = std::chrono::system_clock::now());

// One failed-take row per rebuilt take; a take whose row cannot be written loses its
// clip and its saved chunks. Answers how many rows were written.
std::size_t adopt_recovered_takes(storage::db::Database& db, const std::vector<audio::record::RecoveredTake>& takes,
                                  std::string_view reason, std::string_view tag);

}  // namespace dictation::take
