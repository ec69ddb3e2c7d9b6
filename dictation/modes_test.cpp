#include "dictation/modes.h"

#include <gtest/gtest.h>

#include <string>

namespace dictation {
namespace {

using M = platform::focus::DictationMode;

TEST(ModesTest, ApplicationsByNameAndBundleIdentifier) {
  struct Case {
    std::string app;
    M mode;
  };
  const Case cases[] = {
      {"Mail", M::Email},
      {"Notes", M::Notes},
      {"Messages", M::Chat},
      {"Visual Studio Code", M::Code},
      {"com.apple.MobileSMS", M::Chat},
      {"Microsoft Word", M::Document},
      {"iTerm2", M::Code},
      // browsers come first, even when they hold another group's fragment
      {"com.google.Chrome.app.gmail", M::Plain},
      {"Safari", M::Plain},
      {"Calculator", M::Plain},
      {"", M::Plain},
  };
  for (const auto& c : cases) EXPECT_EQ(mode_for_app(c.app), c.mode) << c.app;
}

// On Linux the application text is a desktop entry's name or a window class.
TEST(ModesTest, LinuxTerminalsMailClientsAndNoteApplications) {
  struct Case {
    std::string app;
    M mode;
  };
  const Case cases[] = {
      {"XTerm", M::Code},        {"URxvt", M::Code},         {"Gnome-terminal", M::Code},
      {"Konsole", M::Code},      {"kitty", M::Code},         {"Tilix", M::Code},
      {"Terminator", M::Code},   {"Xfce4-terminal", M::Code}, {"org.wezfurlong.wezterm", M::Code},
      {"Console", M::Code},      {"Thunderbird", M::Email},  {"Evolution", M::Email},
      {"Geary", M::Email},       {"Claws-mail", M::Email},   {"KMail", M::Email},
      {"Sylpheed", M::Email},    {"Gnote", M::Notes},        {"Joplin", M::Notes},
      {"Xournalpp", M::Notes},   {"CherryTree", M::Notes},   {"Zim Desktop Wiki", M::Notes},
      {"Firefox", M::Plain},     {"Gedit", M::Plain},
  };
  for (const auto& c : cases) EXPECT_EQ(mode_for_app(c.app), c.mode) << c.app;
}

TEST(ModesTest, SettingPinsFiveModesAndOtherwiseFollowsTheApplication) {
  EXPECT_EQ(resolve_mode("  EMAIL ", "Terminal"), M::Email);
  EXPECT_EQ(resolve_mode("list", "Mail"), M::List);
  EXPECT_EQ(resolve_mode("Code", "Mail"), M::Code);
  EXPECT_EQ(resolve_mode("notes", ""), M::Notes);
  EXPECT_EQ(resolve_mode("plain", "Mail"), M::Plain);
  for (std::string setting : {"auto", "document", "chat", ""}) EXPECT_EQ(resolve_mode(setting, "Mail"), M::Email);
}

TEST(ModesTest, ContextDecidesOnlyForUnpinnedPlain) {
  const std::optional<std::string> greeting = "Hi Sam,";
  const std::optional<std::string> no_comma = "Hi Sam";
  // an unknown application with a greeting in the field
  EXPECT_EQ(resolve_mode_with_context("auto", "Scribbler", greeting, std::nullopt), M::Email);
  EXPECT_EQ(resolve_mode_with_context("auto", "Scribbler", no_comma, std::nullopt), M::Plain);
  EXPECT_EQ(resolve_mode_with_context("auto", "Scribbler", std::nullopt, std::nullopt), M::Plain);
  // a pinned Plain ignores the field; a known application ignores it too
  EXPECT_EQ(resolve_mode_with_context("plain", "Scribbler", greeting, std::nullopt), M::Plain);
  EXPECT_EQ(resolve_mode_with_context("auto", "Slack", greeting, std::nullopt), M::Chat);
  // a browser takes the page's mode, even over the field
  EXPECT_EQ(resolve_mode_with_context("auto", "Firefox", std::string(""), M::Email), M::Email);
  EXPECT_EQ(resolve_mode_with_context("auto", "Firefox", no_comma, M::Document), M::Document);
  EXPECT_EQ(resolve_mode_with_context("auto", "Firefox", greeting, std::nullopt), M::Email);
  // anything that is not a browser never uses the page's mode
  EXPECT_EQ(resolve_mode_with_context("auto", "Scribbler", no_comma, M::Chat), M::Plain);
}

TEST(ModesTest, ContextHintsRecogniseEmailLines) {
  struct Case {
    std::string context;
    bool email;
  };
  const Case cases[] = {
      {"Subject: lunch", true},
      {"some text\r\n  BEST REGARDS\n", true},
      {"Dear team,", true},
      {"Good morning everyone!", true},
      {"good morning everyone", false},
      {"thanks for the tip", false},
      {"cc:", true},
      {"to", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mode_hint_from_context(c.context), c.email ? std::optional(M::Email) : std::nullopt) << c.context;
  EXPECT_EQ(mode_hint_from_context(std::nullopt), std::nullopt);
}

TEST(ModesTest, BrowserAddresses) {
  struct Case {
    std::string address;
    std::optional<M> mode;
  };
  const Case cases[] = {
      {"https://mail.google.com/mail/u/0/#inbox", M::Email},
      {"HTTP://user:pw@Outlook.Live.com.:443/owa", M::Email},
      {"  https://www.notion.so/page  ", M::Document},
      {"https://myteam.atlassian.net/wiki", M::Document},
      {"https://docs.google.com/document/d/1/edit", M::Document},
      {"https://docs.google.com/spreadsheets/d/1/edit", std::nullopt},
      {"https://app.slack.com/client/T1", M::Chat},
      {"https://notnotion.so/", std::nullopt},
      {"ftp://mail.google.com/", std::nullopt},
      {"mail.google.com", std::nullopt},
      {"https:///path", std::nullopt},
      {"https://user@:80/", std::nullopt},
      {"https://example.com/mail", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mode_for_browser_url(c.address), c.mode) << c.address;
}

}  // namespace
}  // namespace dictation
