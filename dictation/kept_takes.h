#pragma once
// A take that failed or was cancelled keeps its clip for a retry: the clip moves into
// the recovery folder and a failed-take row points at it. The two are made together:
// no row without its clip, and a clip whose row could not be written is removed again.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/clip.h"
#include "storage/failed_takes.h"

namespace dictation::take {

std::optional<storage::db::FailedDictation> keep_failed_take(storage::db::Database& db,
                                                             const std::filesystem::path& recovery,
                                                             audio::record::ClipWav& clip,
                                                             std::optional<std::string> source_app,
                                                             std::string_view error, double speech_seconds);

// The same with the error "cancelled".
std::optional<storage::db::FailedDictation> keep_cancelled_take(storage::db::Database& db,
                                                                const std::filesystem::path& recovery,
                                                                audio::record::ClipWav& clip,
                                                                std::optional<std::string> source_app,
                                                                double speech_seconds);

// Kept takes and the saved partial text of interrupted ones expire after seven days.
inline constexpr std::chrono::seconds kKeptTakeRetention{604'800};

// Removes a clip whose path was read from a failed-take row, only when it lies in the
// recovery folder; failures are ignored.
void remove_row_clip(const std::filesystem::path& recovery, const std::filesystem::path& named);

// Rows (and their clips and saved chunks) written more than seven days before `now`.
void purge_expired_failed_takes(storage::db::Database& db, const std::filesystem::path& recovery,
                                storage::db::Instant now = std::chrono::system_clock::now());

// The row with its partial text as far as the retry gate keeps it (none when nothing).
storage::db::FailedDictation failed_row_for_display(storage::db::FailedDictation row);

// The kept takes, newest first, after the expired ones are purged.
std::expected<std::vector<storage::db::FailedDictation>, std::string> list_failed_dictations(
    storage::db::Database& db, const std::filesystem::path& recovery,
    storage::db::Instant now = std::chrono::system_clock::now());

// Removes the row, its saved chunks and its clip; an unknown id is no error.
std::expected<void, std::string> discard_failed_dictation(storage::db::Database& db,
                                                          const std::filesystem::path& recovery, std::string_view id);

}  // namespace dictation::take
