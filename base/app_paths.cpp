#include "base/app_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

#include "base/fsutil.h"
#include "base/text.h"

namespace base::app_paths {
namespace {

// Links and ".." are resolved as far as the path exists, so a folder not yet made
// below a link to the default root, or spelled through "..", is still seen inside it.
std::filesystem::path canonical_or_same(const std::filesystem::path& p) {
  std::error_code ec;
  auto c = std::filesystem::weakly_canonical(p, ec);
  return ec ? p : c;
}

}  // namespace

std::filesystem::path root_for() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg && xdg[0] == '/') return std::filesystem::path(xdg) / kDataFolderName;
  const char* home = std::getenv("HOME");
  std::string home_dir = home && *home ? home : "";
  if (home_dir.empty()) {
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) home_dir = pw->pw_dir;
  }
  if (home_dir.empty()) return std::filesystem::path(".") / kDataFolderName;
  return std::filesystem::path(home_dir) / ".local" / "share" / kDataFolderName;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

AppPaths resolve(std::optional<std::string_view> override_text) {
  AppPaths p;
  std::string_view trimmed = override_text ? text::trim(*override_text) : std::string_view{};
  if (!trimmed.empty()) {
    p.root = std::filesystem::path(std::string(trimmed));
    p.overridden = true;
  } else {
    p.root = root_for();
    p.overridden = false;
  }
  p.recordings = p.root / "recordings";
  p.recovery = p.root / "recovery";
  p.meetings = p.root / "meetings";
  p.models = p.root / "models";
  p.database = p.root / "tamrel_zuzez.db";
  p.settings = p.root / "settings.json";
  return p;
}

std::optional<std::string> override_from_env() {
  const char* v = std::getenv(kOverrideVariable);
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

AppPaths resolve_from_env() {
  const auto v = override_from_env();
  return resolve(v ? std::optional<std::string_view>(*v) : std::nullopt);
}

bool is_default_root(const std::filesystem::path& candidate) {
  auto root = canonical_or_same(root_for());
  auto cand = canonical_or_same(candidate);
  auto r = root.begin(), c = cand.begin();
  for (; r != root.end(); ++r, ++c) {
    if (c == cand.end() || *r != *c) return false;
  }
  return true;
}

const AppPaths& paths() {
  static const AppPaths p = resolve_from_env();
  return p;
}

std::filesystem::path data_dir() {
  const auto& p = paths();
  // The root holds transcripts and recordings: private to the user.
  (void)fsutil::create_dirs(p.root, 0700);
  (void)fsutil::create_dirs(p.recordings, 0700);
  return p.root;
}

std::filesystem::path meetings_dir() {
  const auto& p = paths();
  (void)fsutil::create_dirs(p.meetings, 0700);
  return p.meetings;
}

std::filesystem::path recovery_dir() { return paths().recovery; }

}  // namespace base::app_paths
