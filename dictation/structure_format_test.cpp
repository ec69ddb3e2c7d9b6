#include "dictation/structure_format.h"

#include <gtest/gtest.h>

#include <string>

namespace dictation::structure {
namespace {

TEST(StructureFormatTest, WordFirstThenApplication) {
  struct Case {
    std::string app, word;
    StructureFormat format;
  };
  const Case cases[] = {
      {"com.apple.Notes", "auto", StructureFormat::Markdown},
      {"Com.Apple.Terminal", "auto", StructureFormat::Off},
      {"com.example.cursorlike", "auto", StructureFormat::Off},
      {"com.apple.terminal", "  MARKDOWN ", StructureFormat::Markdown},
      {"com.apple.notes", "plain", StructureFormat::Plain},
      {"com.apple.TextEdit", "off", StructureFormat::Off},
      {"", "auto", StructureFormat::Plain},
      {"com.example.app", "fancy", StructureFormat::Plain},
      // This desktop's window classes.
      {"Gnome-terminal", "auto", StructureFormat::Off},
      {"kitty", "auto", StructureFormat::Off},
      {"kitty", "markdown", StructureFormat::Markdown},
      {"Code", "auto", StructureFormat::Off},
      {"obsidian", "auto", StructureFormat::Markdown},
      {"Slack", "auto", StructureFormat::Markdown},
      {"Gedit", "auto", StructureFormat::Plain},
  };
  for (const auto& c : cases) EXPECT_EQ(structure_format_for(c.app, c.word), c.format) << c.app << " " << c.word;
}

}  // namespace
}  // namespace dictation::structure
