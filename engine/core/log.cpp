#include "engine/core/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>

#include "ggml.h"

namespace transcribe {
namespace {

// Stored as the callback when the caller turned logging off; distinct from null,
// which means nobody ever installed one (messages then go to standard error).
void log_off(transcribe_log_level, const char*, void*) {}

std::atomic<transcribe_log_callback> g_callback{nullptr};
std::atomic<void*> g_user_data{nullptr};

}  // namespace

void log_text(transcribe_log_level level, const char* text) noexcept {
  transcribe_log_callback cb = g_callback.load(std::memory_order_acquire);
  if (cb == &log_off) return;
  if (cb == nullptr) {
    std::fprintf(stderr, "%s\n", text);
    return;
  }
  void* user = g_user_data.load(std::memory_order_relaxed);
  try {
    cb(level, text, user);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "transcribe: log callback threw; message dropped: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "transcribe: log callback threw; message dropped: %s\n", "unknown exception");
  }
}

void log_msg(transcribe_log_level level, const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  log_text(level, buf);
}

}  // namespace transcribe

extern "C" void transcribe_ggml_log_bridge(int ggml_level, const char* text, void*) {
  if (text == nullptr) return;
  char buf[1024];
  std::snprintf(buf, sizeof buf, "%s", text);
  size_t n = std::strlen(buf);
  if (n > 0 && buf[n - 1] == '\n') buf[n - 1] = '\0';
  // ggml: 0 none, 1 debug, 2 info, 3 warn, 4 error, 5 continuation.
  static constexpr transcribe_log_level kMap[] = {TRANSCRIBE_LOG_NONE, TRANSCRIBE_LOG_DEBUG, TRANSCRIBE_LOG_INFO,
                                                  TRANSCRIBE_LOG_WARN, TRANSCRIBE_LOG_ERROR, TRANSCRIBE_LOG_CONT};
  auto u = static_cast<unsigned>(ggml_level);
  transcribe::log_text(u <= 5 ? kMap[u] : TRANSCRIBE_LOG_INFO, buf);
}

static void ggml_bridge_thunk(enum ggml_log_level level, const char* text, void* user_data) {
  transcribe_ggml_log_bridge(static_cast<int>(level), text, user_data);
}

extern "C" void transcribe_log_set(transcribe_log_callback callback, void* user_data) {
  // User data first, then the callback with release ordering, so a deliverer that
  // sees the new callback also sees its user data.
  transcribe::g_user_data.store(user_data, std::memory_order_relaxed);
  transcribe::g_callback.store(callback ? callback : &transcribe::log_off, std::memory_order_release);
  ggml_log_set(&ggml_bridge_thunk, nullptr);
}

extern "C" const char* transcribe_version(void) { return "0.1.3"; }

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
