#include "transcription/larynx/logging.h"

#include "transcription/larynx/result.h"

namespace larynx::logging {

std::optional<::logging::Level> level_for(transcribe_log_level level) {
  switch (level) {
    case TRANSCRIBE_LOG_INFO:
    case TRANSCRIBE_LOG_CONT: return ::logging::Level::Info;
    case TRANSCRIBE_LOG_WARN: return ::logging::Level::Warn;
    case TRANSCRIBE_LOG_ERROR: return ::logging::Level::Error;
    case TRANSCRIBE_LOG_DEBUG: return ::logging::Level::Debug;
    default: return std::nullopt;
  }
}

void log_trampoline(transcribe_log_level level, const char* text, void*) noexcept {
  if (!text) return;
  const auto mapped = level_for(level);
  if (!mapped || !::logging::enabled(*mapped, kTarget)) return;
  std::string line = lossy_utf8(text);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  ::logging::write(*mapped, kTarget, line);
}

void init_logging() { transcribe_log_set(&log_trampoline, nullptr); }

}  // namespace larynx::logging
