// Feeds arbitrary bytes to the readers of the sidecar's lines: whatever a broken or
// hostile sidecar prints (cut JSON, huge numbers, wrong types, invalid UTF-8) must be
// refused or read without a crash, and a response that is read must survive being
// written and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "polish/polish_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  (void)polish::polish_protocol::parse_ready(line);
  if (const auto r = polish::polish_protocol::parse_response(line)) {
    (void)r->into_text();
    (void)r->token_count();
    const auto again = polish::polish_protocol::parse_response_for(r->to_json(), r->id);
    // Text that was not valid UTF-8 is replaced on the way out; everything else returns.
    if (!again || again->id != r->id || again->ok != r->ok || again->tokens != r->tokens) std::abort();
  }
  if (const auto q = polish::polish_protocol::parse_request(line)) {
    if (const auto json = q->to_json()) {
      const auto back = polish::polish_protocol::parse_request(*json);
      if (!back || !(*back == *q)) std::abort();
    }
  }
  return 0;
}
