#include "log.h"

#include <cstdarg>
#include <cstdio>

namespace transcribe {
void log_msg(transcribe_log_level level, const char* format, ...) {
  (void)level;
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  std::fprintf(stderr, "%s\n", buf);
}
}  // namespace transcribe

extern "C" const char* transcribe_status_string(transcribe_status status) {
  static const char* const kTexts[] = {
      "ok",
      "invalid argument",
      "not implemented",
      "file not found",
      "gguf load error",
      "unsupported architecture",
      "unsupported variant",
      "out of memory",
      "backend error",
      "sample rate mismatch",
      "unsupported language",
      "unsupported task",
      "unsupported timestamp granularity",
      "aborted by callback",
      "caller-owned struct missing or has bad struct_size",
      "model does not support runtime PNC control (reserved; not currently returned)",
      "model does not support runtime ITN control (reserved; not currently returned)",
      "input audio too long for model context",
      "output truncated: decode hit the context/generation cap before end-of-stream",
  };
  auto u = static_cast<uint32_t>(status);
  return u < sizeof kTexts / sizeof kTexts[0] ? kTexts[u] : "unknown status";
}
