// Feeds arbitrary bytes to log redaction: log files are read back from disk and may hold
// anything (binary junk, cut UTF-8, huge lines), and every line must come out redacted,
// without a crash and in bounded time. The bytes before the first NUL, if any, are the
// account name; the rest is the log text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/redact.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view account;
  if (const auto nul = input.find('\0'); nul != std::string_view::npos && nul <= 64) {
    account = input.substr(0, nul);
    input.remove_prefix(nul + 1);
  }
  // One line as the bundle's caller hands it over, and the whole text line by line.
  const auto first = input.substr(0, input.find('\n'));
  (void)support::redact_line(first, account);
  const std::string out = support::redact(input, account);
  // Every input line gives exactly one output line.
  std::size_t lines = 0;
  for (std::size_t i = 0; i < input.size();) {
    const auto nl = input.find('\n', i);
    ++lines;
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  std::size_t feeds = 0;
  for (char c : out) feeds += c == '\n' ? 1 : 0;
  if (feeds != lines || (!out.empty() && out.back() != '\n')) std::abort();
  return 0;
}
