// Feeds arbitrary bytes to the hand-off message parser: any process of the user may
// connect to the hand-off socket and send anything. The parse never crashes, loses no
// byte (the parts joined again give the message back) and never reads past its end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/lifecycle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  const auto parsed = app::lifecycle::parse_handoff_message(message);
  const bool has_args = message.find(std::string_view("\0\0", 2)) != std::string_view::npos;
  if (!has_args) {
    if (parsed.cwd != message || !parsed.args.empty()) std::abort();
    return 0;
  }
  if (parsed.args.empty() || parsed.cwd.find(std::string_view("\0\0", 2)) != std::string::npos) std::abort();
  std::string joined = parsed.cwd;
  joined.append(2, '\0');
  for (size_t i = 0; i < parsed.args.size(); ++i) {
    if (i) joined.push_back('\0');
    joined += parsed.args[i];
  }
  if (joined != message) std::abort();
  return 0;
}
