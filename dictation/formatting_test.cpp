#include "dictation/formatting.h"

#include "dictation/cleanup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>

namespace dictation {
namespace {

struct Case {
  std::string in;
  std::string out;
};

TEST(FormatDictationTest, SpokenListsBecomeListsOnlyWhenAnnounced) {
  const Case cases[] = {
      {"my goals are one finish the report two call the bank three book flights",
       "My goals are:\n1. Finish the report\n2. Call the bank\n3. Book flights"},
      {"first we need milk second we need eggs", "1. We need milk\n2. We need eggs"},
      {"they sold one house quickly then two cars slowly", "they sold one house quickly then two cars slowly"},
      {"one of us drives, two of us walk, three of us stay", "one of us drives, two of us walk, three of us stay"},
      {"one apples two oranges", "one apples two oranges"},
      {"1. eggs 2. milk 3. bread", "1. Eggs\n2. Milk\n3. Bread"},
      {"send it as bullet points one the slides two the notes", "Send it:\n- The slides\n- The notes"},
      {"bullet points one the slides two the notes", "- The slides\n- The notes"},
      {"buy things in bullets one fresh bread two cold milk", "Buy things:\n- Fresh bread\n- Cold milk"},
      {"Buy bread, also get milk, plus pick up the kids, another thing call mom",
       "- Buy bread\n- Get milk\n- Pick up the kids\n- Call mom"},
      {"also get milk, plus pick up the kids, another thing call mom",
       "also get milk, plus pick up the kids, another thing call mom"},
      {"the steps: number one wash it number two dry it", "The steps:\n1. Wash it\n2. Dry it"},
      {"pack, one socks and, two shirts, three hats", "pack, one socks and, two shirts, three hats"},
      {"Agenda. One, budget. Two, hiring. Next, lunch.", "Agenda.\n1. Budget\n2. Hiring\n3. Lunch"},
      {"  three words here ", "three words here"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(format_dictation(c.in), c.out) << c.in;
}

TEST(FormatDictationTest, CueWordsAndDigitMarkers) {
  EXPECT_EQ(cue_value("firstly"), 1);
  EXPECT_EQ(cue_value("tenth"), 10);
  EXPECT_EQ(cue_value("eleven"), std::nullopt);
  EXPECT_EQ(cue_value(""), std::nullopt);
  EXPECT_EQ(digit_cue_value("1."), 1);
  EXPECT_EQ(digit_cue_value("2)"), 2);
  EXPECT_EQ(digit_cue_value("+3."), 3);
  EXPECT_EQ(digit_cue_value("10."), 10);
  EXPECT_EQ(digit_cue_value("11."), std::nullopt);
  EXPECT_EQ(digit_cue_value("0."), std::nullopt);
  EXPECT_EQ(digit_cue_value("+."), std::nullopt);
  EXPECT_EQ(digit_cue_value("-1."), std::nullopt);
  EXPECT_EQ(digit_cue_value("1"), std::nullopt);
  EXPECT_EQ(mark_token_key("Em-Dash,"), "em dash");
  EXPECT_EQ(clean_item(" , milk. "), "Milk");
  EXPECT_EQ(clean_item("St. Louis."), "St. Louis.");
  EXPECT_EQ(render_list({}, {{"x"}, {","}}, false), std::nullopt);
}

TEST(SpokenMarksTest, MarksAttachByKind) {
  const Case cases[] = {
      {"hello comma world period", "hello, world."},
      {"comma hello", "comma hello"},
      {"it was a period of growth", "it was a period of growth"},
      {"the colon is an organ", "the colon is an organ"},
      {"he said quotation mark hi quotation mark", "he said \"hi\""},
      {"thanks for the update new paragraph see you tomorrow", "thanks for the update\n\nsee you tomorrow"},
      {"new line hello", "new line hello"},
      {"really question mark period", "really?"},
      {"call me open paren maybe close paren now", "call me (maybe) now"},
      {"well em-dash no", "well\u2014no"},
      {"a slash b", "a slash b"},
      {"x slash y equals sign z", "x/y=z"},
      {"tag hashtag fun", "tag #fun"},
      {"one new line two new paragraph three", "one\ntwo\n\nthree"},
      {"wait ellipsis", "wait\u2026"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(apply_spoken_marks(c.in, platform::focus::DictationMode::Notes), c.out) << c.in;
  EXPECT_EQ(apply_spoken_marks("x comma y\n\nz period", platform::focus::DictationMode::Email), "x, y\n\nz.");
  EXPECT_EQ(apply_spoken_marks("x comma y", platform::focus::DictationMode::Code), "x comma y");
}

TEST(TrailingPeriodTest, DroppedByModeAndStyle) {
  struct PeriodCase {
    std::string in;
    platform::focus::DictationMode mode;
    storage::polish_style::Style style;
    std::string out;
  };
  const PeriodCase cases[] = {
      {"sounds good.", platform::focus::DictationMode::Chat, storage::polish_style::Style::Default, "sounds good"},
      {"sounds good.", platform::focus::DictationMode::Email, storage::polish_style::Style::Default, "sounds good."},
      {"sounds good.", platform::focus::DictationMode::Email, storage::polish_style::Style::Casual, "sounds good"},
      {"sounds good .  ", platform::focus::DictationMode::Chat, storage::polish_style::Style::Casual, "sounds good"},
      {"sounds good.", platform::focus::DictationMode::Chat, storage::polish_style::Style::Formal, "sounds good."},
      {"Wait...", platform::focus::DictationMode::Chat, storage::polish_style::Style::VeryCasual, "Wait..."},
      {"One. Two. Three.", platform::focus::DictationMode::Chat, storage::polish_style::Style::Casual,
       "One. Two. Three."},
      {"One. Two. Three.", platform::focus::DictationMode::Chat, storage::polish_style::Style::VeryCasual,
       "One. Two. Three"},
      {"Hi.\nBye.", platform::focus::DictationMode::Chat, storage::polish_style::Style::VeryCasual, "Hi.\nBye."},
      {"Really?", platform::focus::DictationMode::Chat, storage::polish_style::Style::VeryCasual, "Really?"},
      {"", platform::focus::DictationMode::Chat, storage::polish_style::Style::VeryCasual, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_trailing_period(c.in, c.mode, c.style), c.out) << c.in;
}

TEST(FormattingPipelineTest, MediumCleanupRunsTheRealRules) {
  using structure::StructureFormat;
  struct PipelineCase {
    std::string in;
    platform::focus::DictationMode mode;
    StructureFormat format;
    std::string out;
    bool structured;
  };
  const PipelineCase cases[] = {
      {"hi sam just checking in on the report thanks", platform::focus::DictationMode::Email,
       StructureFormat::Plain, "Hi sam,\n\nJust checking in on the report\n\nThanks,", false},
      {"hello comma world period", platform::focus::DictationMode::Document, StructureFormat::Plain,
       "hello, world.", false},
      {"sounds good.", platform::focus::DictationMode::Chat, StructureFormat::Plain, "sounds good", false},
      {"sounds good.", platform::focus::DictationMode::Email, StructureFormat::Plain, "sounds good.", false},
      {"Heading, budget review. We are over by ten percent.", platform::focus::DictationMode::Notes,
       StructureFormat::Markdown, "## Budget review\nWe are over by ten percent.", true},
      {"Heading, budget review. We are over by ten percent.", platform::focus::DictationMode::Notes,
       StructureFormat::Off, "Heading, budget review. We are over by ten percent.", false},
      {"my goals are one finish the report two call the bank three book flights",
       platform::focus::DictationMode::Notes, StructureFormat::Markdown,
       "My goals are:\n1. Finish the report\n2. Call the bank\n3. Book flights", false},
      {"x comma y", platform::focus::DictationMode::Code, StructureFormat::Off, "x comma y", false},
  };
  for (const auto& c : cases) {
    auto out = run_cleanup_structured_traced(c.in, CleanupLevel::Medium, c.mode, c.format,
                                             storage::polish_style::Style::Default, {});
    EXPECT_EQ(out.text, c.out) << c.in;
    EXPECT_EQ(std::find(out.stages.begin(), out.stages.end(), "structure") != out.stages.end(), c.structured)
        << c.in;
  }
}

TEST(FormattingPipelineTest, OddInputsNeverComeBackBlank) {
  const std::string odd[] = {
      ".",         "-",       "\xff\xfe period", "comma",     "new line",  "hi",   "1. 2. 3. 4.",
      "first. second. third.", "Heading, . First, . Then, .", "bullet, bullet, .", "\xe2\x80",
      "one two three four five six seven eight nine ten", ", , , , , ,",
      "so. so. so. so. " + std::string(300, 'x'),  "\n\n\na\n", "quotation mark quotation mark",
  };
  const platform::focus::DictationMode modes[] = {
      platform::focus::DictationMode::Email, platform::focus::DictationMode::Document,
      platform::focus::DictationMode::Notes, platform::focus::DictationMode::Code,
      platform::focus::DictationMode::Chat,  platform::focus::DictationMode::Plain,
      platform::focus::DictationMode::List};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Pauses pauses = {{1.0, 0.0}, {0.7, 0.5}, {2.0, 1.0}, {0.95, -3.0}, {1.0, 7.0}, {nan, 0.5}, {1.0, nan}};
  for (const auto& text : odd)
    for (auto mode : modes)
      for (auto format : {structure::StructureFormat::Markdown, structure::StructureFormat::Plain}) {
        auto out = run_cleanup_structured_traced(text, CleanupLevel::Medium, mode, format,
                                                 storage::polish_style::Style::VeryCasual, pauses);
        EXPECT_FALSE(out.text.find_first_not_of(" \n") == std::string::npos) << text;
      }
}

}  // namespace
}  // namespace dictation
