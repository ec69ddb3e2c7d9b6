#include "base/latency.h"

#include <fmt/format.h>

namespace base::latency {
std::int64_t ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

std::string PipelineSpans::summary_line() const {
  return fmt::format(
      "latency hold_clipboard_ms={} press_capture_ms={} capture_ms={} samples_ready_ms={} "
      "asr_load_ms={} asr_decode_ms={} cleanup_ms={} paste_ms={} backend={} pasted={}",
      pipeline_ms, press_capture_ms, capture_ms, samples_ready_ms, asr_load_ms, asr_decode_ms,
      cleanup_ms, paste_ms, backend, pasted ? "true" : "false");
}
}  // namespace base::latency
