// Feeds arbitrary bytes to what the provider client does with a server's answer: the
// body decoded by the charset a Content-Type header names, then read as a chat reply.
// A hostile server controls both, so neither may crash or hang. The bytes before the
// first NUL, if any, are the Content-Type header; the rest is the body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "polish/http_client.h"
#include "polish/model_providers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view content_type;
  if (const auto nul = input.find('\0'); nul != std::string_view::npos && nul <= 200) {
    content_type = input.substr(0, nul);
    input.remove_prefix(nul + 1);
  }
  const std::string text = polish::http_client::decode_body(input, content_type);
  (void)polish::model_providers::read_reply(text);
  (void)polish::model_providers::read_reply(input);
  return 0;
}
