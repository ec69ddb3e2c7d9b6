#include "dictation/cleanup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "dictation/fake_polish.h"

namespace dictation {
namespace {

using Stages = std::vector<std::string>;
using structure::StructureFormat;

class ScriptedDictionary final : public DictionaryLookup {
 public:
  std::expected<std::string, std::string> answer = std::unexpected(std::string("database is locked"));
  int calls = 0;
  std::expected<std::string, std::string> apply_dictionary(std::string_view) override {
    ++calls;
    return answer;
  }
};

// Formatting rules that record which of them ran and change nothing, unless a test
// gives one of them an output.
struct RecordingRules {
  std::vector<std::string> calls;
  std::map<std::string, std::string> outputs;
  Pauses structure_pauses;

  std::string run(const std::string& name, std::string_view text) {
    calls.push_back(name);
    auto it = outputs.find(name);
    return it == outputs.end() ? std::string(text) : it->second;
  }

  FormattingRules rules() {
    return {
        .format_dictation = [this](std::string_view t) { return run("format_dictation", t); },
        .apply_spoken_marks = [this](std::string_view t,
                                     platform::focus::DictationMode) { return run("apply_spoken_marks", t); },
        .format_email_shape = [this](std::string_view t) { return run("format_email_shape", t); },
        .structure_text =
            [this](std::string_view t, const Pauses& p, StructureFormat) {
              structure_pauses = p;
              return run("structure_text", t);
            },
        .insert_paragraphs = [this](std::string_view t, const Pauses&,
                                    platform::focus::DictationMode) { return run("insert_paragraphs", t); },
        .strip_trailing_period = [this](std::string_view t, platform::focus::DictationMode,
                                        storage::polish_style::Style) { return run("strip_trailing_period", t); },
    };
  }
};

// Counts the stages a take reports.
class CountingSink final : public transcription::take_stage::StageSink {
 public:
  explicit CountingSink(std::vector<transcription::take_stage::TakeStage>& seen) : seen_(seen) {}
  std::expected<void, std::string> send(const transcription::take_stage::TakeStagePayload& p) override {
    EXPECT_EQ(p.words, std::nullopt);
    seen_.push_back(p.stage);
    return {};
  }

 private:
  std::vector<transcription::take_stage::TakeStage>& seen_;
};

class CleanupTest : public ::testing::Test {
 protected:
  CleanupOutcome run(std::string_view raw, CleanupLevel level, platform::focus::DictationMode mode,
                     std::string_view language = "en", bool headless = false) {
    CleanupInput in{raw, level, mode, StructureFormat::Markdown, storage::polish_style::Style::Default, &pauses, language};
    return run_cleanup_with(recording.rules(), in, &dictionary, &polish, headless);
  }

  RecordingRules recording;
  ScriptedDictionary dictionary;
  polish_config::FakePolishService service;
  std::vector<transcription::take_stage::TakeStage> reported;
  transcription::take_stage::TakeStages stages{std::make_unique<CountingSink>(reported)};
  PolishContext polish{&stages, platform::focus::DictationMode::Plain, {}, &service};
  Pauses pauses{{1.2, 0.5}};
};

TEST_F(CleanupTest, LevelNoneReturnsTheInputByteForByte) {
  const std::string raw = "  um, Meet on Monday, no wait, Tuesday \n";
  auto out = run(raw, CleanupLevel::None, platform::focus::DictationMode::Email);
  EXPECT_EQ(out, (CleanupOutcome{raw, {}, std::nullopt}));
  EXPECT_TRUE(recording.calls.empty());
  EXPECT_EQ(dictionary.calls, 0);
}

TEST_F(CleanupTest, StagesAndRulesByLanguageLevelAndMode) {
  struct Case {
    std::string language;
    CleanupLevel level;
    platform::focus::DictationMode mode;
    Stages stages;
    std::vector<std::string> rules;
  };
  const Case cases[] = {
      {"en", CleanupLevel::Light, platform::focus::DictationMode::Email, {"dictionary", "backtrack"}, {}},
      {"fr", CleanupLevel::Light, platform::focus::DictationMode::Email, {"dictionary"}, {}},
      {"fr",
       CleanupLevel::Medium,
       platform::focus::DictationMode::Email,
       {"dictionary", "rules"},
       {"insert_paragraphs", "strip_trailing_period"}},
      {"de-AT",
       CleanupLevel::Medium,
       platform::focus::DictationMode::Plain,
       {"dictionary", "rules"},
       {"insert_paragraphs"}},
      {"en",
       CleanupLevel::Medium,
       platform::focus::DictationMode::Code,
       {"dictionary", "backtrack", "rules"},
       {"apply_spoken_marks", "structure_text", "insert_paragraphs"}},
      {"EN_gb",
       CleanupLevel::Medium,
       platform::focus::DictationMode::Email,
       {"dictionary", "backtrack", "rules"},
       {"format_dictation", "apply_spoken_marks", "format_email_shape", "structure_text", "insert_paragraphs",
        "strip_trailing_period"}},
      {"",
       CleanupLevel::Medium,
       platform::focus::DictationMode::Notes,
       {"dictionary", "backtrack", "rules"},
       {"format_dictation", "apply_spoken_marks", "structure_text", "insert_paragraphs", "strip_trailing_period"}},
  };
  for (const auto& c : cases) {
    recording.calls.clear();
    auto out = run("some words here", c.level, c.mode, c.language);
    EXPECT_EQ(out.stages, c.stages) << c.language << " " << debug_name(c.level) << " " << debug_name(c.mode);
    EXPECT_EQ(recording.calls, c.rules) << c.language << " " << debug_name(c.level) << " " << debug_name(c.mode);
    EXPECT_EQ(out.polish_skip, std::nullopt);
  }
}

TEST_F(CleanupTest, ForeignTakeAtHighNeverReachesPolish) {
  service.llm_answer = "rewritten";
  auto out = run("bonjour à tous", CleanupLevel::High, platform::focus::DictationMode::Email, "fr");
  EXPECT_EQ(out, (CleanupOutcome{"bonjour à tous", {"dictionary", "rules"}, "non_english_take"}));
  EXPECT_EQ(service.llm_calls, 0);
  EXPECT_TRUE(reported.empty());
}

TEST_F(CleanupTest, StructureReplacesParagraphsAndComesBeforePolish) {
  recording.outputs["structure_text"] = "## Plan\n- one";
  service.llm_answer = "## Plan\n- One";
  auto out = run("heading, plan. bullet, one.", CleanupLevel::High, platform::focus::DictationMode::Notes);
  EXPECT_EQ(out, (CleanupOutcome{"## Plan\n- One", {"dictionary", "backtrack", "rules", "structure", "polish"},
                                 std::nullopt}));
  EXPECT_EQ(std::count(recording.calls.begin(), recording.calls.end(), "insert_paragraphs"), 0);
  EXPECT_EQ(recording.structure_pauses, pauses);
  EXPECT_EQ(reported,
            std::vector<transcription::take_stage::TakeStage>{transcription::take_stage::TakeStage::Polishing});
}

TEST_F(CleanupTest, PolishFailuresKeepTheRuleFormattedText) {
  recording.outputs["strip_trailing_period"] = "formatted";
  service.llm_answer = " \n ";
  auto blank = run("raw words", CleanupLevel::High, platform::focus::DictationMode::Chat);
  EXPECT_EQ(blank, (CleanupOutcome{"formatted", {"dictionary", "backtrack", "rules"}, "v1_empty"}));

  service.llm_answer = std::unexpected(std::string("deadline"));
  auto late = run("raw words", CleanupLevel::High, platform::focus::DictationMode::Chat);
  EXPECT_EQ(late.polish_skip, "deadline");
  EXPECT_EQ(late.text, "formatted");

  PolishContext none{};
  CleanupInput in{"raw words", CleanupLevel::High, platform::focus::DictationMode::Chat};
  EXPECT_EQ(run_cleanup_with(recording.rules(), in, nullptr, &none, false).polish_skip, "no_model");
}

TEST_F(CleanupTest, BlankStageOutputsAreIgnored) {
  recording.outputs["format_dictation"] = "  ";
  recording.outputs["strip_trailing_period"] = "";
  dictionary.answer = "\t";
  auto out = run("hello there.", CleanupLevel::Medium, platform::focus::DictationMode::Document);
  EXPECT_EQ(out.text, "hello there.");

  for (auto level : {CleanupLevel::Light, CleanupLevel::Medium, CleanupLevel::High})
    EXPECT_EQ(run("   ", level, platform::focus::DictationMode::Plain).text, "   ");
}

TEST_F(CleanupTest, DictionaryRunsFirstAndAFailedLookupIsIgnored) {
  dictionary.answer = "ship the Kubernetes fix, um, today";
  auto out =
      run("ship the cooper netties fix, um, today", CleanupLevel::Light, platform::focus::DictationMode::Plain);
  EXPECT_EQ(out.text, "ship the Kubernetes fix, today");

  dictionary.answer = std::unexpected(std::string("database is locked"));
  EXPECT_EQ(
      run("Meet on Monday, no wait, Tuesday", CleanupLevel::Light, platform::focus::DictationMode::Plain).text,
      "Meet on Tuesday");
}

TEST_F(CleanupTest, CommandLineVariantIsEnglishWithoutDictionaryOrPolish) {
  dictionary.answer = "changed";
  service.llm_answer = "rewritten";
  CleanupInput in{"see you Friday actually Saturday", CleanupLevel::High, platform::focus::DictationMode::Plain};
  auto headless = run_cleanup_with(recording.rules(), in, &dictionary, &polish, true);
  EXPECT_EQ(headless, (CleanupOutcome{"see you Saturday", {"dictionary", "backtrack", "rules"}, "headless"}));
  EXPECT_EQ(dictionary.calls, 0);
  EXPECT_EQ(service.llm_calls, 0);

  auto traced = run_cleanup_structured_traced("see you Friday actually Saturday", CleanupLevel::High,
                                              platform::focus::DictationMode::Plain, StructureFormat::Plain,
                                              storage::polish_style::Style::Default, {});
  EXPECT_EQ(traced, headless);
}

TEST(StructureFormatForTakeTest, OverridesMatchTheTrimmedIdentifierIgnoringCase) {
  const std::map<std::string, std::string> overrides = {{"Com.Example.Editor", "markdown"},
                                                        {"com.apple.notes", "off"}};
  EXPECT_EQ(
      structure_format_for_take(true, overrides, "  com.example.editor ", platform::focus::DictationMode::Plain),
      StructureFormat::Markdown);
  EXPECT_EQ(structure_format_for_take(true, overrides, "com.apple.Notes", platform::focus::DictationMode::Notes),
            StructureFormat::Off);
  EXPECT_EQ(structure_format_for_take(true, {}, "com.apple.Notes", platform::focus::DictationMode::Notes),
            StructureFormat::Markdown);
  EXPECT_EQ(structure_format_for_take(true, overrides, "", platform::focus::DictationMode::Plain),
            StructureFormat::Plain);
  EXPECT_EQ(structure_format_for_take(true, overrides, "com.example.editor", platform::focus::DictationMode::Code),
            StructureFormat::Off);
  EXPECT_EQ(
      structure_format_for_take(false, overrides, "com.example.editor", platform::focus::DictationMode::Plain),
      StructureFormat::Off);
}

TEST(StructureFormatForTakeTest, PlainDictationModeSettingTurnsStructureOff) {
  EXPECT_TRUE(structure_enabled_for(true, "auto"));
  EXPECT_TRUE(structure_enabled_for(true, "Plain"));
  EXPECT_FALSE(structure_enabled_for(true, " plain "));
  EXPECT_FALSE(structure_enabled_for(false, "auto"));
  const std::map<std::string, std::string> overrides = {{"com.example.editor", "markdown"}};
  EXPECT_EQ(structure_format_for_take(structure_enabled_for(true, "plain"), overrides, "com.example.editor",
                                      platform::focus::DictationMode::Plain),
            StructureFormat::Off);
}

}  // namespace
}  // namespace dictation
