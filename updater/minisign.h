#pragma once
// Verifying update packages against a minisign public key (Ed25519; "ED" signatures
// over the BLAKE2b-512 hash of the file, legacy "Ed" signatures over the file itself).
// Both key and signature arrive as the Base64 text of their minisign files.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace updater::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// From the Base64 text of a public-key file (untrusted comment, then the key line).
std::expected<PublicKey, std::string> parse_public_key(std::string_view encoded_file);

// Checks `message` against the Base64 text of a signature file; answers the trusted
// comment (without its "trusted comment: " prefix), which the global signature covers.
std::expected<std::string, std::string> verify(const PublicKey& key, std::string_view encoded_signature,
                                               std::string_view message);

// Base64 (standard alphabet, padded) both ways; decoding fails on anything else.
std::string base64_encode(std::string_view bytes);
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace updater::minisign
