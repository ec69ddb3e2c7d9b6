#pragma once
// The engine's internal log: every message goes through the process-wide callback
// installed with transcribe_log_set (standard error before any is installed).
#include "transcribe.h"

namespace transcribe {
// printf-style; messages begin with the routine's or family's name and a colon.
// Formats into a fixed 1024-byte stack buffer (longer text is cut) and never throws.
void log_msg(transcribe_log_level level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Delivers an already formatted text the same way log_msg does.
void log_text(transcribe_log_level level, const char* text) noexcept;

// Logs `format` as an error and hands back `status`: how a failing step reports and
// gives up in one statement.
transcribe_status log_error(transcribe_status status, const char* format, auto... args) {
  log_msg(TRANSCRIBE_LOG_ERROR, format, args...);
  return status;
}
}  // namespace transcribe

extern "C" {
// ggml's log hook: maps ggml's levels onto the engine's and hands the text to the
// engine's callback, so ggml's own messages reach the same place.
void transcribe_ggml_log_bridge(int ggml_level, const char* text, void* user_data);
}
