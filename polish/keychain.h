#pragma once
// Naming and showing provider keys: the account a key is stored under and the short
// hint the settings page shows instead of the key.
#include <string>
#include <string_view>

namespace polish::keychain {

// "{id trimmed}@{host trimmed, ASCII lower-cased}".
std::string account_for(std::string_view provider_id, std::string_view host);

// The last 4 characters of the trimmed key when it has more than 4, else empty.
std::string key_hint(std::string_view key);

// The secret-store service of provider keys: the bundle id trimmed, then ".byom".
std::string service_name(std::string_view bundle_id);

}  // namespace polish::keychain
