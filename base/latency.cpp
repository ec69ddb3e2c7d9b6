#include "base/latency.h"

#include <fmt/format.h>

namespace base::latency {
std::string PipelineSpans::summary_line() const {
  return fmt::format(
      "latency hold_clipboard_ms={} press_capture_ms={} capture_ms={} samples_ready_ms={} "
      "asr_load_ms={} asr_decode_ms={} cleanup_ms={} paste_ms={} backend={} pasted={}",
      pipeline_ms, press_capture_ms, capture_ms, samples_ready_ms, asr_load_ms, asr_decode_ms,
      cleanup_ms, paste_ms, backend, pasted ? "true" : "false");
}
}  // namespace base::latency
