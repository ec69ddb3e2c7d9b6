#include "platform/desktop_entries.h"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "base/app_paths.h"
#include "base/text.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kEntryReadLimit = 64 * 1024;
constexpr std::size_t kNameMax = 200;  // bytes; longer names are not believed
// A class that was not found is looked for again only after this long, so an
// application installed while we run is named without a restart.
constexpr auto kReloadAfter = std::chrono::minutes(1);

// A line or a key and its value lose spaces and tabs at both ends, and the carriage
// return a CR LF line leaves at its end.
std::string_view trim(std::string_view s) {
  return base::text::trim_ascii_start(base::text::trim_ascii_end(s, " \t\r"), " \t");
}

struct Entry {
  std::string name, wm_class;
  bool application = false, hidden = false;
};

// The keys we need from the [Desktop Entry] group (unlocalized values only).
std::optional<Entry> read_entry(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kEntryReadLimit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (!base::app_paths::is_valid_utf8(text)) return std::nullopt;
  Entry e;
  bool in_group = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = trim(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    if (key == "Name") e.name = std::string(value);
    else if (key == "StartupWMClass") e.wm_class = std::string(value);
    else if (key == "Type") e.application = value == "Application";
    else if (key == "Hidden") e.hidden = value == "true";
  }
  if (!e.application || e.hidden || e.name.empty() || e.name.size() > kNameMax) return std::nullopt;
  return e;
}

}  // namespace

std::vector<fs::path> application_dirs() {
  std::vector<fs::path> out;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (data_home && data_home[0] == '/') out.push_back(fs::path(data_home) / "applications");
  else if (home && home[0] == '/') out.push_back(fs::path(home) / ".local" / "share" / "applications");
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string_view list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
  while (!list.empty()) {
    const auto colon = list.find(':');
    const std::string_view dir = list.substr(0, colon);
    list.remove_prefix(colon == std::string_view::npos ? list.size() : colon + 1);
    if (!dir.empty() && dir.front() == '/') out.push_back(fs::path(dir) / "applications");
  }
  return out;
}

void DesktopEntries::load() {
  by_wm_class_.clear();
  by_file_.clear();
  for (const auto& dir : dirs_) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      if (p.extension() != ".desktop" || !it->is_regular_file(ec)) continue;
      auto e = read_entry(p);
      if (!e) continue;
      // emplace keeps the first folder's entry.
      if (!e->wm_class.empty()) by_wm_class_.emplace(base::text::ascii_lower(e->wm_class), e->name);
      const std::string id = base::text::ascii_lower(p.stem().string());
      by_file_.emplace(id, e->name);
      if (const auto dot = id.rfind('.'); dot != std::string::npos && dot + 1 < id.size())
        by_file_.emplace(id.substr(dot + 1), e->name);
    }
  }
  loaded_ = std::chrono::steady_clock::now();
}

std::optional<std::string> DesktopEntries::name_for(std::string_view wm_class, std::string_view wm_instance) {
  auto find = [&]() -> std::optional<std::string> {
    for (const auto* index : {&by_wm_class_, &by_file_})
      for (std::string_view key : {wm_class, wm_instance}) {
        if (key.empty()) continue;
        if (auto it = index->find(base::text::ascii_lower(key)); it != index->end()) return it->second;
      }
    return std::nullopt;
  };
  if (!loaded_) load();
  if (auto name = find()) return name;
  if (std::chrono::steady_clock::now() - *loaded_ < kReloadAfter) return std::nullopt;
  load();
  return find();
}

}  // namespace platform
