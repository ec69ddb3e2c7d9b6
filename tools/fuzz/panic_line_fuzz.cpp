// Feeds arbitrary lines to the panic-line reader: log files hold whatever was logged,
// user text included, so a line that looks like a panic may carry any site. A record
// must keep its bounds and its site must never keep a folder that could name the user.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/diagnostics.h"
#include "base/text.h"
#include "support/crash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line = base::diagnostics::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto e = support::crash::parse_panic_line(line, "murmel.log");
  if (!e) return 0;
  if (e->kind != "panic" || e->source_file.empty()) std::abort();
  if (base::text::char_count(e->source_file) > support::crash::kSignatureMax) std::abort();
  if (base::text::char_count(e->signature) > support::crash::kSignatureMax) std::abort();
  if (base::text::char_count(e->details) > support::crash::kDetailsMax) std::abort();
  // A site keeps folders only when they are relative and never climb.
  const std::string_view site = e->source_file;
  const std::string_view file = site.substr(0, site.find(':'));
  const bool has_folders = file.find_first_of("/\\") != std::string_view::npos;
  if (site.starts_with('/') || site.starts_with('\\') || (has_folders && file.starts_with('~'))) std::abort();
  for (std::size_t i = 0; i <= file.size();) {
    std::size_t end = file.find_first_of("/\\", i);
    if (end == std::string_view::npos) end = file.size();
    if (has_folders && file.substr(i, end - i) == "..") std::abort();
    i = end + 1;
  }
  return 0;
}
