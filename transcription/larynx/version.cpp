#include "transcription/larynx/version.h"

#include <fmt/format.h>

namespace transcription::larynx::version {

std::string base(std::string_view version) {
  std::size_t n = 0;
  while (n < version.size() && ((version[n] >= '0' && version[n] <= '9') || version[n] == '.')) ++n;
  while (n > 0 && version[n - 1] == '.') --n;
  return std::string(version.substr(0, n));
}

std::optional<std::string> mismatch(std::string_view engine_version) {
  if (base(engine_version) == base(kBindingVersion)) return std::nullopt;
  return fmt::format(
      "loaded transcribe library is {}, but these bindings were generated for {} (base versions must match pre-1.0)",
      engine_version, base(kBindingVersion));
}

std::expected<void, Error> ensure_compatible() {
  static const std::optional<std::string> verdict = [] {
    const char* v = transcribe_version();
    return mismatch(v ? owned_str(v) : std::string());
  }();
  if (!verdict) return {};
  return std::unexpected(Error{ErrorKind::VersionMismatch, *verdict, nullptr, 0, {}});
}

}  // namespace transcription::larynx::version
