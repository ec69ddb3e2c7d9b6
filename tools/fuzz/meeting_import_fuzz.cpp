// Feeds arbitrary bytes to transcript import: the files come from the user's disk and may
// hold anything. Parsing must never crash, and whatever it accepts must be a meeting the
// store can take: segments with finite times within 48 hours and a duration of at least 0.
// The first byte picks the format.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storage/meeting_import.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char* name = (data[0] & 1) ? "meeting.srt" : "meeting.txt";
  const std::string_view content(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto parsed = storage::meeting_import::parse(name, content);
  (void)storage::meeting_import::parse_srt_time(content.substr(0, 32));
  if (!parsed) {
    if (parsed.error().message().empty()) std::abort();
    return 0;
  }
  if (parsed->segments.empty() || !(parsed->duration_seconds >= 0)) std::abort();
  for (const auto& s : parsed->segments)
    if (!(s.start_seconds >= 0 && s.end_seconds <= 172800.0 && std::isfinite(s.end_seconds)) || s.text.empty())
      std::abort();
  return 0;
}
