#include "polish/keychain.h"

#include <cctype>
#include <vector>

#include <unicode/unistr.h>

namespace keychain {

namespace {

std::string_view trim(std::string_view s) {
  const auto sp = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string account_for(std::string_view provider_id, std::string_view host) {
  std::string h(trim(host));
  for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::string(trim(provider_id)) + "@" + h;
}

std::string key_hint(std::string_view key) {
  const auto k = trim(key);
  const auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(k.data(), static_cast<int32_t>(k.size())));
  const int32_t scalars = text.countChar32();
  if (scalars <= 4) return {};
  const int32_t from = text.moveIndex32(text.length(), -4);
  std::string out;
  text.tempSubString(from).toUTF8String(out);
  return out;
}

std::string service_name(std::string_view bundle_id) { return std::string(trim(bundle_id)) + ".byom"; }

}  // namespace keychain
