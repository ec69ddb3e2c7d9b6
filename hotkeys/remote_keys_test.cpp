#include "hotkeys/remote_keys.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <thread>

#include "tests/testkit/testkit.h"

namespace hotkeys::remote_keys {
namespace {

TEST(RemoteKeys, ArgumentsNameOneKeyActionOrNone) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    std::optional<Action> action;  // none: not a key action
    bool usage = false;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{"--smoke"}, std::nullopt},
      {{"--transcribe-file", "a.wav"}, std::nullopt},
      {{"--ptt", "press"}, Action::PttPress},
      {{"--ptt", "release"}, Action::PttRelease},
      {{"--toggle"}, Action::Toggle},
      {{"--hands-free"}, Action::HandsFree},
      {{"--cancel"}, Action::Cancel},
      {{"--meeting"}, Action::Meeting},
      {{"--paste-last"}, Action::PasteLast},
      {{"--undo-ai-edit"}, Action::UndoAiEdit},
      {{"--copy-last"}, Action::CopyLast},
      {{"--scratchpad"}, Action::Scratchpad},
      {{"--ptt"}, std::nullopt, true},
      {{"--ptt", "down"}, std::nullopt, true},
      {{"--ptt", "press", "--ptt", "release"}, std::nullopt, true},
      {{"--toggle", "--cancel"}, std::nullopt, true},
      {{"--toggle", "now"}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto parsed = parse(c.args);
    if (c.usage) {
      ASSERT_TRUE(std::holds_alternative<Usage>(parsed));
      EXPECT_FALSE(std::get<Usage>(parsed).message.empty());
    } else if (c.action) {
      ASSERT_TRUE(std::holds_alternative<Action>(parsed));
      EXPECT_EQ(std::get<Action>(parsed), *c.action);
    } else {
      EXPECT_TRUE(std::holds_alternative<std::monostate>(parsed));
    }
  }
  // Every action has its command, and the command reads back as the action.
  for (const auto& c : commands()) {
    std::vector<std::string> words;
    for (std::size_t at = 0; at <= c.args.size();) {
      const auto end = std::min(c.args.find(' ', at), c.args.size());
      words.emplace_back(c.args.substr(at, end - at));
      at = end + 1;
    }
    const auto parsed = parse(words);
    ASSERT_TRUE(std::holds_alternative<Action>(parsed)) << c.args;
    EXPECT_EQ(std::get<Action>(parsed), c.action);
  }
}

TEST(RemoteKeys, AHandedOverKeyIsReadWithItsAgeAndAnOrdinaryLaunchIsNot) {
  const auto key = received({"murmel", "--ptt", "release", "--key-stamp-ms=1000"}, 1045);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->action, Action::PttRelease);
  EXPECT_EQ(key->stamp_ms, 1000u);
  EXPECT_EQ(key->age_ms, 45u);
  EXPECT_EQ(received({"murmel", "--toggle", "--key-stamp-ms=2000"}, 1000)->age_ms, 0u) << "a stamp ahead is no age";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"murmel"}, {"murmel", "--toggle"}, {"murmel", "--key-stamp-ms=5"},
        {"murmel", "--smoke", "--key-stamp-ms=5"}, {"murmel", "--toggle", "--key-stamp-ms=12x"},
        {"murmel", "--toggle", "--key-stamp-ms="}, {"murmel", "--toggle", "--key-stamp-ms=99999999999999999999"}})
    EXPECT_FALSE(received(args, 10)) << testing::PrintToString(args);
}

TEST(RemoteKeys, AKeyIsStampedFromWhenItsCommandStarted) {
  // The reading is to the kernel's clock tick.
  EXPECT_LT(process_age_ms(), 10'000u);
  const auto r = testkit::run_forked([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::printf("%llu", static_cast<unsigned long long>(process_age_ms()));
  });
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_GE(std::stoull(r.out), 250u) << "a forked copy's own start counts";
}

TEST(RemoteKeys, TheSwayLinesHoldTheKeyThroughTheProgramQuotedForTheShell) {
  EXPECT_EQ(sway_lines("murmel", "Control_R"),
            (std::vector<std::string>{"bindsym --no-repeat Control_R exec murmel --ptt press",
                                      "bindsym --release Control_R exec murmel --ptt release"}));
  EXPECT_EQ(sway_lines("/opt/My Apps/murmel", "F13")[0], "bindsym --no-repeat F13 exec '/opt/My Apps/murmel' --ptt press");
  EXPECT_EQ(command_word("/tmp/it's/murmel"), "'/tmp/it'\\''s/murmel'");
  EXPECT_EQ(command_word("/usr/local/bin/murmel"), "/usr/local/bin/murmel");
}

}  // namespace
}  // namespace hotkeys::remote_keys
