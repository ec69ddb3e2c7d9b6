#include "dictation/transforms.h"

#include <gtest/gtest.h>

#include <string>

#include "dictation/fake_polish.h"

namespace dictation::transforms {
namespace {

using platform::focus::DictationMode;
using S = TransformStatus;

TEST(TransformsTest, CatalogHasEveryCommandAndFourRewrites) {
  ASSERT_EQ(catalog().size(), 13u);
  int rewrites = 0;
  for (const auto& e : catalog()) rewrites += e.model ? 1 : 0;
  EXPECT_EQ(rewrites, 4);
  const command_mode::Command all[] = {
      command_mode::Delete{},    command_mode::BulletList{}, command_mode::Uppercase{},
      command_mode::Lowercase{}, command_mode::TitleCase{},  command_mode::Quote{},
      command_mode::Replace{},   command_mode::Punctuate{},  command_mode::OneParagraph{}};
  for (const auto& command : all) {
    const CatalogEntry* entry = find(command_id(command));
    ASSERT_NE(entry, nullptr) << command.index();
    EXPECT_FALSE(entry->model);
  }
  EXPECT_EQ(find("nope"), nullptr);
}

TEST(TransformsTest, DeterministicCommands) {
  auto done = run_command(command_mode::Uppercase{}, "shout");
  EXPECT_EQ(done, (TransformResult{"SHOUT", "upper_case", std::nullopt, S::Succeeded}));
  EXPECT_EQ(message(done), "Made it uppercase");

  auto same = run_command(command_mode::Uppercase{}, "LOUD");
  EXPECT_EQ(same, (TransformResult{"LOUD", "upper_case", "no_changes", S::NoChanges}));
  EXPECT_EQ(message(same), "Uppercase: nothing to change");

  auto list = run_command(command_mode::BulletList{}, "eggs, milk; bread.");
  EXPECT_EQ(list.text, "- eggs\n- milk\n- bread");
  EXPECT_EQ(list.id, "bullet_list");
}

TEST(TransformsTest, SpokenRewrites) {
  struct Case {
    std::string instruction;
    std::string id;  // empty: none
  };
  const Case cases[] = {
      {"Polish this please", "polish"}, {"polish", "polish"},           {"Hey Murmel, make it shorter.", "concise"},
      {"make it professional", "formal"}, {"turn it into a prompt", "prompt_engineer"},
      {"make it uppercase", ""},         {"please", ""},                {"", ""},
  };
  for (const auto& c : cases) {
    const CatalogEntry* entry = match_spoken(c.instruction);
    EXPECT_EQ(entry ? std::string(entry->id) : std::string(), c.id) << c.instruction;
  }
}

TEST(TransformsTest, WithoutAPolishModel) {
  polish_config::FakePolishService service;
  const CatalogEntry& polish_entry = *find("polish");
  auto result = run_installed(polish_entry, "some text", DictationMode::Plain, {}, service);
  EXPECT_EQ(result, (TransformResult{"some text", "polish", "no_model", S::Error}));
  EXPECT_EQ(message(result), "Polish needs a polish model \u2014 download one in Settings");

  auto blank = run_installed(polish_entry, "  ", DictationMode::Plain, {}, service);
  EXPECT_EQ(blank, (TransformResult{"  ", "polish", "no_selection", S::NotEditable}));
  EXPECT_EQ(message(blank), "Polish: couldn't edit this text");
}

class RunModelTest : public ::testing::Test {
 protected:
  TransformResult run(std::string_view selection, std::string_view id = "concise") {
    return run_installed(*find(id), selection, DictationMode::Email, config, service);
  }
  polish_config::FakePolishService service;
  polish::PolishConfig config{storage::polish_style::Style::Casual, "tiny-polish", std::nullopt};
  void SetUp() override { service.installed = true; }
};

TEST_F(RunModelTest, SucceedsWithTheEntrysInstruction) {
  service.chunked = {"Short.", {{"Short.", std::nullopt}}, std::nullopt};
  auto result = run("This is a rather long way of saying short.");
  EXPECT_EQ(result, (TransformResult{"Short.", "concise", std::nullopt, S::Succeeded}));
  EXPECT_EQ(message(result), "Made it concise");
  ASSERT_EQ(service.chunked_configs.size(), 1u);
  EXPECT_EQ(service.chunked_configs[0].instruction, std::string(find("concise")->instruction));
  EXPECT_EQ(service.chunked_configs[0].style, storage::polish_style::Style::Casual);
}

TEST_F(RunModelTest, ClassifiesWhatThePolishRunReports) {
  struct Case {
    polish::PolishOutcome outcome;
    S status;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {{"", {}, "deadline"}, S::Timeout, "deadline"},
      {{"", {{"x", std::nullopt}}, "validator"}, S::Rejected, "validator"},
      {{"", {}, std::nullopt}, S::Error, "not_eligible"},
      {{"x", {{"x", std::nullopt}, {"", "client_deadline"}}, std::nullopt}, S::Timeout, "client_deadline"},
      {{"x", {{"", "v2b"}}, std::nullopt}, S::Rejected, "v2b"},
      {{"  same text \n", {{"same text", std::nullopt}}, std::nullopt}, S::NoChanges, "no_changes"},
  };
  for (const auto& c : cases) {
    service.chunked = c.outcome;
    auto result = run(" same text");
    EXPECT_EQ(result.status, c.status) << c.reason.value_or("");
    EXPECT_EQ(result.reason, c.reason);
    EXPECT_EQ(result.text, " same text");
  }
}

TEST_F(RunModelTest, RefusesBeforeCallingTheModel) {
  auto not_model = run_model(*find("quote"), "text", DictationMode::Plain, config, service,
                             *service.installed_client(config));
  EXPECT_EQ(not_model, (TransformResult{"text", "quote", "not_a_model_transform", S::Error}));
  EXPECT_EQ(run(" \n").reason, "no_selection");
  config.model = "  ";
  EXPECT_EQ(run("text").reason, "no_model");
  EXPECT_TRUE(service.chunked_configs.empty());
}

TEST(TransformsTest, StatusOfASkipReason) {
  struct Case {
    std::string reason;
    S status;
  };
  const Case cases[] = {
      {"", S::Error},           {"deadline", S::Timeout},  {"client_deadline", S::Timeout},
      {"validator", S::Rejected}, {"aggregate", S::Rejected}, {"v1_empty", S::Rejected},
      {"v2b", S::Rejected},     {"v", S::Error},          {"vx", S::Error},
      {"no_sidecar", S::Error},
  };
  for (const auto& c : cases) EXPECT_EQ(status_for_reason(c.reason), c.status) << c.reason;
}

TEST(TransformsTest, MessagesByStatus) {
  auto msg = [](S status, std::optional<std::string> reason = std::nullopt, std::string id = "formal") {
    return message({"", id, std::move(reason), status});
  };
  EXPECT_EQ(msg(S::Timeout), "Formal took too long \u2014 your text is unchanged");
  EXPECT_EQ(msg(S::Rejected), "Formal: the rewrite failed Murmel's safety check \u2014 your text is unchanged");
  EXPECT_EQ(msg(S::Error, "no_sidecar"), "Formal failed \u2014 your text is unchanged");
  EXPECT_EQ(msg(S::Succeeded, std::nullopt, "mystery"), "mystery");
  EXPECT_EQ(msg(S::NotEditable, std::nullopt, "mystery"), "mystery: couldn't edit this text");
}

TEST(TransformsTest, RunRecordCountsCharacters) {
  TransformResult result{"\u00C9T\u00C9", "upper_case", std::nullopt, S::Succeeded};
  EXPECT_EQ(TransformRun::of(result, "\u00E9t\u00E9!"),
            (TransformRun{"upper_case", std::nullopt, 4, 3, S::Succeeded}));
  EXPECT_EQ(stored_word(S::NotEditable), "not_editable");
  EXPECT_EQ(stored_word(S::NoChanges), "no_changes");
}

}  // namespace
}  // namespace dictation::transforms
