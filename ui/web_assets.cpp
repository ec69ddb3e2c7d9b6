#include "ui/web_assets.h"

#include <sodium.h>

#include <array>

#include <fmt/format.h>

namespace ui {
namespace {

// The pages of a build made without the page build (no ui/web/dist): they carry no
// scripts, so the pages' bridge is the one the shell injects.
constexpr std::string_view kIndex = R"(<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Murmel</title><link rel="stylesheet" href="/assets/shell.css"></head>
<body><main><h1>Murmel</h1><p>Hold the push-to-talk key to dictate.</p></main></body>
</html>
)";

constexpr std::string_view kScratchpad = R"(<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Scratchpad</title><link rel="stylesheet" href="/assets/shell.css"></head>
<body><main><h1>Scratchpad</h1></main></body>
</html>
)";

constexpr std::string_view kFloat = R"(<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title></title>
<style nonce="__MURMEL_STYLE_NONCE__">html, body { margin: 0; width: 100%; height: 100%; overflow: hidden; background: transparent; }</style>
</head>
<body></body>
</html>
)";

constexpr std::string_view kStyles = R"(body { font-family: system-ui, sans-serif; margin: 2rem; color: #222; }
h1 { font-weight: 600; }
)";

constexpr std::array kPlaceholders = {
    WebAsset{"/index.html", kIndex},
    WebAsset{"/scratchpad.html", kScratchpad},
    WebAsset{"/float.html", kFloat},
    WebAsset{"/assets/shell.css", kStyles},
};

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.find('\0'));
  return out;
}

const std::vector<std::string>& script_hashes() {
  static const std::vector<std::string> hashes = [] {
    std::vector<std::string> out;
    for (const auto& a : embedded_assets())
      if (ends_with(a.path, ".js")) out.push_back(script_hash_source(a.body));
    return out;
  }();
  return hashes;
}

}  // namespace

std::span<const WebAsset> embedded_assets() {
  const auto built = built_pages();
  return built.empty() ? std::span<const WebAsset>(kPlaceholders) : built;
}

std::string_view mime_type(std::string_view path) {
  if (ends_with(path, ".html")) return "text/html; charset=utf-8";
  if (ends_with(path, ".js")) return "text/javascript; charset=utf-8";
  if (ends_with(path, ".css")) return "text/css; charset=utf-8";
  if (ends_with(path, ".svg")) return "image/svg+xml";
  if (ends_with(path, ".png")) return "image/png";
  if (ends_with(path, ".woff2")) return "font/woff2";
  if (ends_with(path, ".json")) return "application/json";
  return "application/octet-stream";
}

std::string script_hash_source(std::string_view bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return fmt::format("'sha256-{}'", base64(digest.data(), digest.size()));
}

std::string content_security_policy(std::span<const std::string> script_hashes, std::string_view style_nonce) {
  std::string script_src = "'self'";
  for (const auto& h : script_hashes) script_src += " " + h;
  std::string style_src = "'self' 'unsafe-inline'";
  // A nonce makes browsers ignore 'unsafe-inline': only the element carrying it applies.
  if (!style_nonce.empty()) style_src += fmt::format(" 'nonce-{}'", style_nonce);
  return fmt::format(
      "default-src 'self'; script-src {}; style-src {}; img-src 'self' data:; font-src 'self'; media-src 'none'; "
      "connect-src 'self' ipc:; object-src 'none'; child-src 'none'; frame-src 'none'; worker-src 'none'; "
      "frame-ancestors 'none'; base-uri 'self'; form-action 'none'",
      script_src, style_src);
}

std::optional<platform::Asset> serve_asset(std::string_view path) {
  [[maybe_unused]] static const int sodium_ready = sodium_init();
  if (path == "/" || path.empty()) path = "/index.html";
  for (const auto& a : embedded_assets()) {
    if (a.path != path) continue;
    platform::Asset out{std::string(mime_type(path)), std::string(a.body), {}};
    if (!ends_with(path, ".html")) return out;
    std::string nonce;
    if (auto at = out.body.find(kStyleNoncePlaceholder); at != std::string::npos) {
      std::array<unsigned char, 16> raw{};
      randombytes_buf(raw.data(), raw.size());
      nonce = base64(raw.data(), raw.size());
      out.body.replace(at, kStyleNoncePlaceholder.size(), nonce);
    }
    out.policy = content_security_policy(script_hashes(), nonce);
    return out;
  }
  return std::nullopt;
}

std::vector<platform::WindowSpec> window_specs() {
  platform::WindowSpec main{"main", "/index.html", "Murmel", 980, 700, 720, 520, true, false};
  platform::WindowSpec scratchpad{"scratchpad", "/scratchpad.html", "Scratchpad", 760, 520, 480, 320, false, true};
  return {main, scratchpad};
}

}  // namespace ui
