#include "dictation/command_mode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace dictation::command_mode {
namespace {

TEST(CommandModeTest, ParsesReplaceWithTheSpokenCase) {
  EXPECT_EQ(parse_command("Replace Monday with Tuesday."), Command(Replace{"Monday", "Tuesday"}));
  EXPECT_EQ(parse_command("  replace salt with pepper WITH sugar!"), Command(Replace{"salt with pepper", "sugar"}));
  EXPECT_EQ(parse_command("replace with"), std::nullopt);
  EXPECT_EQ(parse_command("replace x with "), std::nullopt);
  EXPECT_EQ(parse_command("replace withholding"), std::nullopt);
}

TEST(CommandModeTest, ParsesPhrasesAfterNormalisingAndFillers) {
  struct Case {
    std::string instruction;
    std::optional<Command> command;
  };
  const Case cases[] = {
      {"Hey murmel, could you make it uppercase please?", Uppercase{}},
      {"Make it ALL CAPS!", Uppercase{}},
      {"make it upper-case", std::nullopt},
      {"please please scratch that", Delete{}},
      {"Okay Murmel: bullet list.", BulletList{}},
      {"title case that please please", TitleCase{}},
      {"can you add punctuation to that", Punctuate{}},
      {"join the lines", OneParagraph{}},
      {"wrap it in quotes", Quote{}},
      {"Lowercase", Lowercase{}},
      {"please", std::nullopt},
      {"murmelade", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_command(c.instruction), c.command) << c.instruction;
}

TEST(CommandModeTest, AppliesEachCommand) {
  struct Case {
    Command command;
    std::string selection, out;
  };
  const Case cases[] = {
      {Delete{}, "anything", ""},
      {BulletList{}, "eggs, milk; bread.", "- eggs\n- milk\n- bread"},
      {BulletList{}, "1. eggs\r\n\u2022 milk\n\n", "- eggs\n- milk"},
      {BulletList{}, "- a\n  3) b\n* c", "- a\n- b\n- c"},
      {BulletList{}, " ;, ", ";,"},
      {BulletList{}, "just one", "- just one"},
      {Uppercase{}, "stra\u00DFe", "STRASSE"},
      {Lowercase{}, "\u00C9T\u00C9", "\u00E9t\u00E9"},
      {TitleCase{}, "hELLO wORLD", "Hello World"},
      {TitleCase{}, "\u00FCBER\talles", "\u00DCber\tAlles"},
      {Quote{}, "\"hi\"", "\"hi\""},
      {Quote{}, "\"", "\"\"\""},
      {Quote{}, "  hi ", "\"hi\""},
      {Quote{}, "   ", "   "},
      {Replace{"cat", "dog"}, "Concatenate the CAT", "Condogenate the dog"},
      {Replace{"", "dog"}, "cat", "cat"},
      {Punctuate{}, "hello world", "Hello world."},
      {Punctuate{}, "is it?", "Is it?"},
      {Punctuate{}, "  ", "  "},
      {OneParagraph{}, "one\n\n  two  three\r\nfour", "one two three four"},
  };
  for (const auto& c : cases) EXPECT_EQ(dictation::command_mode::apply(c.command, c.selection), c.out) << c.selection;
}

TEST(CommandModeTest, Labels) {
  EXPECT_EQ(label(Replace{"Monday", "Tuesday"}), "Replaced \u201cMonday\u201d with \u201cTuesday\u201d");
  EXPECT_EQ(label(BulletList{}), "Made it a list");
  EXPECT_EQ(label(Delete{}), "Deleted the selection");
}

}  // namespace
}  // namespace dictation::command_mode
