#pragma once
// A take that failed or was cancelled keeps its clip for a retry: the clip moves into
// the recovery folder and a failed-take row points at it. The two are made together:
// no row without its clip, and a clip whose row could not be written is removed again.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "audio/clip.h"
#include "storage/failed_takes.h"

namespace take {

std::optional<db::FailedDictation> keep_failed_take(db::Database& db, const std::filesystem::path& recovery,
                                                    record::ClipWav& clip, std::optional<std::string> source_app,
                                                    std::string_view error, double speech_seconds);

// The same with the error "cancelled".
std::optional<db::FailedDictation> keep_cancelled_take(db::Database& db, const std::filesystem::path& recovery,
                                                       record::ClipWav& clip, std::optional<std::string> source_app,
                                                       double speech_seconds);

}  // namespace take
