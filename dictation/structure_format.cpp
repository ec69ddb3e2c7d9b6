#include "dictation/structure_format.h"

#include <array>
#include <string>

#include "dictation/chars.h"

namespace structure {

StructureFormat structure_format_for(std::string_view app, std::string_view format_word) {
  static constexpr std::array<std::string_view, 6> kOff = {
      "com.apple.terminal",   "com.apple.dt.xcode",    "com.microsoft.vscode",
      "dev.warp.warp-stable", "com.googlecode.iterm2", "com.todesktop.230313mzl4w4u92"};
  static constexpr std::array<std::string_view, 5> kMarkdown = {"notion.id", "md.obsidian", "com.apple.notes",
                                                                "com.microsoft.word", "com.tinyspeck.slackmacgap"};
  namespace chars = dictation::chars;
  std::string word = chars::ascii_lower(chars::trim(format_word));
  if (word == "plain") return StructureFormat::Plain;
  if (word == "markdown") return StructureFormat::Markdown;
  if (word == "off") return StructureFormat::Off;

  std::string id = chars::ascii_lower(chars::trim(app));
  if (id.empty()) return StructureFormat::Plain;
  if (id.find("cursor") != std::string::npos) return StructureFormat::Off;
  for (auto off : kOff)
    if (id == off) return StructureFormat::Off;
  for (auto md : kMarkdown)
    if (id == md) return StructureFormat::Markdown;
  return StructureFormat::Plain;
}

}  // namespace structure
