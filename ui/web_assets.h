#pragma once
// The pages compiled into the program and how the shell serves them: each answer of
// the application scheme carries the pages' content security policy, with the hashes
// of the embedded scripts and, for a page whose inline style asks for one, a fresh
// style nonce per response.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gtk_shell.h"

namespace ui {

struct WebAsset {
  std::string_view path;  // "/index.html"
  std::string_view body;
};

// Every embedded asset: the built pages when the build had them, else the placeholders.
std::span<const WebAsset> embedded_assets();

// The built pages compiled in (ui/web/dist), empty when the build had none.
std::span<const WebAsset> built_pages();

// What an inline style element carries where the shell writes its nonce.
inline constexpr std::string_view kStyleNoncePlaceholder = "__MURMEL_STYLE_NONCE__";

// The type the answer declares, from the file extension.
std::string_view mime_type(std::string_view path);
// "'sha256-{base64}'" of `bytes`.
std::string script_hash_source(std::string_view bytes);
// The policy for every page: the fixed directives, `script_hashes` added to script-src
// and, when `style_nonce` is not empty, "'nonce-{nonce}'" added to style-src.
std::string content_security_policy(std::span<const std::string> script_hashes, std::string_view style_nonce);

// The answer for `path` ("/" is the main page), or nothing for a path outside the table.
std::optional<platform::Asset> serve_asset(std::string_view path);

// The windows the shell opens at start: "main" shown, "scratchpad" hidden.
std::vector<platform::WindowSpec> window_specs();

}  // namespace ui
