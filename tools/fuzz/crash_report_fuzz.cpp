// Feeds arbitrary bytes to the crash-report reader: report files are read from a folder
// any program can write to, so a report may hold anything (cut JSON, deep nesting,
// binary junk, wrong types). Reading must never crash, and a record it makes must keep
// its bounds.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/diagnostics.h"
#include "base/text.h"
#include "support/crash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reader hands over text with invalid UTF-8 already replaced.
  const std::string text = base::diagnostics::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto e = support::crash::parse_report(text, "murmel-fuzz.ips", std::chrono::system_clock::time_point{});
  if (!e) return 0;
  if (e->kind != "native" && e->kind != "watchdog") std::abort();
  if (e->signature.empty() || base::text::char_count(e->signature) > support::crash::kSignatureMax) std::abort();
  if (base::text::char_count(e->details) > support::crash::kDetailsMax) std::abort();
  return 0;
}
