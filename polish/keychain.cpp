#include "polish/keychain.h"

#include <vector>

#include <unicode/unistr.h>

#include "base/text.h"

namespace polish::keychain {

std::string account_for(std::string_view provider_id, std::string_view host) {
  const std::string h = base::text::ascii_lower(base::text::trim_ascii(host));
  return std::string(base::text::trim_ascii(provider_id)) + "@" + h;
}

std::string key_hint(std::string_view key) {
  const auto k = base::text::trim_ascii(key);
  const auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(k.data(), static_cast<int32_t>(k.size())));
  const int32_t scalars = text.countChar32();
  if (scalars <= 4) return {};
  const int32_t from = text.moveIndex32(text.length(), -4);
  std::string out;
  text.tempSubString(from).toUTF8String(out);
  return out;
}

std::string service_name(std::string_view bundle_id) {
  return std::string(base::text::trim_ascii(bundle_id)) + ".byom";
}

}  // namespace polish::keychain
