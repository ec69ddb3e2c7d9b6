#include "dictation/structure_format.h"

#include <array>
#include <string>

#include "base/text.h"

namespace dictation::structure {

bool is_terminal_class(std::string_view app_id) {
  static constexpr std::array<std::string_view, 10> kTerminals = {
      "gnome-terminal-server", "gnome-terminal", "konsole", "xfce4-terminal", "tilix",
      "terminator",            "kitty",          "alacritty", "xterm",        "org.wezfurlong.wezterm"};
  const std::string id = base::text::ascii_lower(app_id);
  for (auto t : kTerminals)
    if (id == t) return true;
  return false;
}

StructureFormat structure_format_for(std::string_view app, std::string_view format_word) {
  // Identifiers of other desktops' applications stay beside this desktop's window
  // classes (terminals, "code" and "vscodium" for the code editor, "obsidian", "slack").
  static constexpr std::array<std::string_view, 8> kOff = {
      "com.apple.terminal",   "com.apple.dt.xcode",    "com.microsoft.vscode",
      "dev.warp.warp-stable", "com.googlecode.iterm2", "com.todesktop.230313mzl4w4u92",
      "code",                 "vscodium"};
  static constexpr std::array<std::string_view, 7> kMarkdown = {
      "notion.id", "md.obsidian", "com.apple.notes", "com.microsoft.word", "com.tinyspeck.slackmacgap",
      "obsidian",  "slack"};
  std::string word = base::text::ascii_lower(base::text::trim(format_word));
  if (word == "plain") return StructureFormat::Plain;
  if (word == "markdown") return StructureFormat::Markdown;
  if (word == "off") return StructureFormat::Off;

  std::string id = base::text::ascii_lower(base::text::trim(app));
  if (id.empty()) return StructureFormat::Plain;
  if (id.find("cursor") != std::string::npos || is_terminal_class(id)) return StructureFormat::Off;
  for (auto off : kOff)
    if (id == off) return StructureFormat::Off;
  for (auto md : kMarkdown)
    if (id == md) return StructureFormat::Markdown;
  return StructureFormat::Plain;
}

}  // namespace dictation::structure
