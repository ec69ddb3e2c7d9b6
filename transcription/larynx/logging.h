#pragma once
// Routes the engine's log lines (and the tensor library's, which the engine forwards)
// into the application's log under the target "transcription::larynx::logging".
#include <optional>
#include <string_view>

#include "base/logging.h"
#include "engine/include/transcribe.h"

namespace transcription::larynx::logging {

inline constexpr std::string_view kTarget = "larynx::logging";

// The application level of an engine level; nothing for levels that are dropped.
std::optional<::base::logging::Level> level_for(transcribe_log_level level);

// The engine's log callback. It may be called from any engine thread; nothing thrown
// inside it may unwind into the engine, so a failure ends the process instead.
void log_trampoline(transcribe_log_level level, const char* text, void* user_data) noexcept;

// Installs `log_trampoline` as the engine's log callback.
void init_logging();

}  // namespace transcription::larynx::logging
