#include "updater/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace updater::minisign {
namespace {

constexpr std::string_view kTrusted = "trusted comment: ";

// The lines of a small text file, without their line ends.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string line(text.substr(0, end));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

bool ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::unexpected(std::string("not valid base64"));
  out.resize(len);
  return out;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view encoded_file) {
  if (!ready()) return std::unexpected(std::string("the signature library did not start"));
  auto file = base64_decode(encoded_file);
  if (!file) return std::unexpected("the update public key is " + file.error());
  auto lines = lines_of(*file);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:"))
    return std::unexpected(std::string("the update public key is not a minisign public key"));
  auto raw = base64_decode(lines[1]);
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
    return std::unexpected(std::string("the update public key is not an Ed25519 minisign key"));
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

std::expected<std::string, std::string> verify(const PublicKey& key, std::string_view encoded_signature,
                                               std::string_view message) {
  if (!ready()) return std::unexpected(std::string("the signature library did not start"));
  auto file = base64_decode(encoded_signature);
  if (!file) return std::unexpected("the signature is " + file.error());
  auto lines = lines_of(*file);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted))
    return std::unexpected(std::string("the signature is not a minisign signature"));
  auto sig = base64_decode(lines[1]);
  if (!sig || sig->size() != 74) return std::unexpected(std::string("the signature is not a minisign signature"));
  const std::string algorithm = sig->substr(0, 2);
  if (algorithm != "ED" && algorithm != "Ed")
    return std::unexpected(std::string("the signature uses an unknown algorithm"));
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
    return std::unexpected(std::string("the signature was made with another key"));
  const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  std::string signed_bytes;
  if (algorithm == "ED") {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       nullptr, 0);
    signed_bytes.assign(reinterpret_cast<const char*>(hash), sizeof hash);
  } else {
    signed_bytes.assign(message);
  }
  if (crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(signed_bytes.data()),
                                  signed_bytes.size(), key.key.data()) != 0)
    return std::unexpected(std::string("the signature does not match the package"));

  const std::string trusted = lines[2].substr(kTrusted.size());
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES)
    return std::unexpected(std::string("the signature's trusted comment is not signed"));
  std::string covered(reinterpret_cast<const char*>(signature), crypto_sign_BYTES);
  covered += trusted;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(covered.data()), covered.size(),
                                  key.key.data()) != 0)
    return std::unexpected(std::string("the signature's trusted comment was altered"));
  return trusted;
}

}  // namespace updater::minisign
