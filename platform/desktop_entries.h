#pragma once
// The name an application shows the user, from the desktop entries installed for it.
// A window's class ("XTerm", "Thunderbird") is what identifies the application in
// front; its desktop entry's Name is what the user knows it by. The window's title is
// never used: it carries document names and mail subjects.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The folders that hold desktop entries, most important first: `applications` under
// $XDG_DATA_HOME (else ~/.local/share), then under each absolute folder of
// $XDG_DATA_DIRS (else /usr/local/share and /usr/share).
std::vector<std::filesystem::path> application_dirs();

// An index from window class to desktop entry name over the given folders. An entry
// belongs to a class when its StartupWMClass equals it, else when its file name
// (without ".desktop"), or the last dot-separated part of that name, equals it; the
// comparison ignores ASCII case. The first folder wins; entries marked Hidden, without
// a Name, or not valid UTF-8 are skipped.
class DesktopEntries {
 public:
  explicit DesktopEntries(std::vector<std::filesystem::path> dirs) : dirs_(std::move(dirs)) {}
  // The entry's name for a window's class or, failing that, its instance name.
  std::optional<std::string> name_for(std::string_view wm_class, std::string_view wm_instance);

 private:
  void load();
  std::vector<std::filesystem::path> dirs_;
  std::map<std::string, std::string> by_wm_class_, by_file_;
  std::optional<std::chrono::steady_clock::time_point> loaded_;
};

}  // namespace platform
