#pragma once
// The engine's internal log: every message goes through the process-wide callback
// installed with transcribe_log_set (standard error before any is installed).
#include "transcribe.h"

namespace transcribe {
// printf-style; messages begin with the routine's or family's name and a colon.
void log_msg(transcribe_log_level level, const char* format, ...) __attribute__((format(printf, 2, 3)));
}  // namespace transcribe
