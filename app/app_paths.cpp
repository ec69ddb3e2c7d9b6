#include "app/app_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "app/fsutil.h"

namespace app_paths {
namespace {

// Length of the Unicode white-space character at the start of `s`, or 0.
size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  auto starts = [&](std::string_view p) { return s.substr(0, p.size()) == p; };
  static const std::string_view multi[] = {
      "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
      "\xe2\x81\x9f", "\xe3\x80\x80"};
  for (auto p : multi)
    if (starts(p)) return p.size();
  // U+2000..U+200A
  if (s.size() >= 3 && c == 0xe2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8a)
    return 3;
  return 0;
}

size_t trailing_space(std::string_view s) {
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    std::string_view tail = s.substr(s.size() - len);
    if (leading_space(tail) == len) return len;
  }
  return 0;
}

// Links and ".." are resolved as far as the path exists, so a folder not yet made
// below a link to the default root, or spelled through "..", is still seen inside it.
std::filesystem::path canonical_or_same(const std::filesystem::path& p) {
  std::error_code ec;
  auto c = std::filesystem::weakly_canonical(p, ec);
  return ec ? p : c;
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  while (size_t n = leading_space(text)) text.remove_prefix(n);
  while (size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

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

AppPaths resolve(std::optional<std::string_view> override_text) {
  AppPaths p;
  std::string_view trimmed = override_text ? trim_unicode(*override_text) : std::string_view{};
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

AppPaths resolve_from_env() {
  const char* v = std::getenv(kOverrideVariable);
  if (!v) return resolve(std::nullopt);
  return resolve(std::string_view(v));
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

}  // namespace app_paths
