#pragma once
// Time spent, in milliseconds: the spans of one dictation take and the elapsed time every
// timed stage logs.
#include <chrono>
#include <cstdint>
#include <string>

namespace base::latency {
// Whole milliseconds from `start` to now on the steady clock (never negative: that clock
// does not go back).
std::int64_t ms_since(std::chrono::steady_clock::time_point start);

// Timings of one dictation take, in milliseconds.
struct PipelineSpans {
  std::string backend;
  std::int64_t pipeline_ms = 0;  // stop edge to text delivered: the take's whole pipeline
  std::int64_t press_capture_ms = 0;
  std::int64_t capture_ms = 0;
  std::int64_t samples_ready_ms = 0;
  std::int64_t asr_load_ms = 0;
  std::int64_t asr_decode_ms = 0;
  std::int64_t cleanup_ms = 0;
  std::int64_t paste_ms = 0;
  bool pasted = false;

  std::string summary_line() const;
};
}  // namespace base::latency
