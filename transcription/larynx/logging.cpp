#include "transcription/larynx/logging.h"

#include "transcription/larynx/result.h"

namespace transcription::larynx::logging {

std::optional<::base::logging::Level> level_for(transcribe_log_level level) {
  switch (level) {
    case TRANSCRIBE_LOG_INFO:
    case TRANSCRIBE_LOG_CONT:
      return ::base::logging::Level::Info;
    case TRANSCRIBE_LOG_WARN:
      return ::base::logging::Level::Warn;
    case TRANSCRIBE_LOG_ERROR:
      return ::base::logging::Level::Error;
    case TRANSCRIBE_LOG_DEBUG:
      return ::base::logging::Level::Debug;
    default: return std::nullopt;
  }
}

void log_trampoline(transcribe_log_level level, const char* text, void*) noexcept {
  if (!text) return;
  const auto mapped = level_for(level);
  if (!mapped || !::base::logging::enabled(*mapped, kTarget)) return;
  std::string line = lossy_utf8(text);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  ::base::logging::write(*mapped, kTarget, line);
}

void init_logging() { transcribe_log_set(&log_trampoline, nullptr); }

}  // namespace transcription::larynx::logging
