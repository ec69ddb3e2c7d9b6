// The tray menu as GTK builds it (under a virtual X display of the test's own).
#include "ui/tray.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/fake_logind.h"
#include "platform/xvfb_display_testutil.h"
#include "tests/testkit/testkit.h"

namespace ui::tray_menu {
namespace {

void init_gtk() {
  platform::test_support::shared_display();
  static const bool ready = gtk_init_check(nullptr, nullptr);
  ASSERT_TRUE(ready);
}

TEST(TrayMenu, TwentyTwoEntriesWithSixSeparatorsAndNoMeetingWithoutACaptureEngine) {
  init_gtk();
  std::vector<std::string> chosen;
  TrayState state;
  state.raw_available = false;
  auto tray = build_menu(state, [&](std::string_view id) { chosen.emplace_back(id); });
  ASSERT_TRUE(tray) << tray.error();
  using E = Menu::Entry;
  const E sep{"", "", false};
  const std::vector<E> want = {{"toggle", "Start Dictation", true},
                               {"paste_last", "Paste Last Transcript", true},
                               {"copy_last", "Copy Last Transcript", true},
                               {"paste_raw", "Undo AI Edit (Paste Raw)", false},
                               sep,
                               {"meeting_toggle", "Record a meeting (unavailable)", false},
                               {"meeting_kind", "Record a meeting as…", false},
                               sep,
                               {"hands_free", "Hands-free", true},
                               sep,
                               {"show", "Open Murmel", true},
                               {"history", "Transcript History…", true},
                               {"settings", "Settings…", true},
                               {"shortcuts", "Keyboard Shortcuts…", true},
                               {"notetaker_setup", "Set up Notetaker…", true},
                               sep,
                               {"hide_pill_hour", "Hide Pill for 1 Hour", true},
                               {"show_pill_now", "Show Pill Now", false},
                               sep,
                               {"feedback", "Send Feedback…", true},
                               sep,
                               {"quit", "Quit Murmel", true}};
  EXPECT_EQ(tray->menu->entries(), want);

  // Choices arrive by id, the picker's as well; the notes line waits outside the menu.
  gtk_menu_item_activate(GTK_MENU_ITEM(tray->toggle->widget()));
  GtkWidget* kinds = gtk_menu_item_get_submenu(GTK_MENU_ITEM(tray->meeting_kind->widget()));
  GList* picks = gtk_container_get_children(GTK_CONTAINER(kinds));
  ASSERT_EQ(g_list_length(picks), 3u);
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(picks->data)), "In person");
  gtk_menu_item_activate(GTK_MENU_ITEM(g_list_nth_data(picks, 1)));
  g_list_free(picks);
  EXPECT_EQ(chosen, (std::vector<std::string>{"toggle", "meeting_start_virtual"}));
  EXPECT_EQ(gtk_widget_get_parent(tray->notes_ready->widget()), nullptr);
}

TEST(TrayMenu, StateAtBuildDecidesLabelsChecksAndEnabledItems) {
  init_gtk();
  TrayState state;
  state.recording = true;
  state.hands_free = true;
  state.raw_available = true;
  state.capture_engine = true;
  state.pill_hidden = true;
  auto tray = build_menu(state, nullptr);
  ASSERT_TRUE(tray);
  auto entries = tray->menu->entries();
  EXPECT_EQ(entries[0], (Menu::Entry{"toggle", "Stop Dictation", true}));
  EXPECT_TRUE(entries[3].enabled);
  EXPECT_EQ(entries[5], (Menu::Entry{"meeting_toggle", "Record a meeting", true}));
  EXPECT_TRUE(entries[6].enabled);
  EXPECT_FALSE(entries[16].enabled) << "hide is off while a hide runs";
  EXPECT_TRUE(entries[17].enabled);
  EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(tray->hands_free->widget())));
  state.show_floating_pill = false;
  state.pill_hidden = false;
  auto off = build_menu(state, nullptr);
  EXPECT_FALSE(off->menu->entries()[16].enabled);
  EXPECT_FALSE(off->menu->entries()[17].enabled);
  EXPECT_EQ(label("quit"), "Quit Murmel");
  EXPECT_EQ(item("nope"), nullptr);
}

// The meeting item shows the chord the settings store, in the notation GTK reads; the
// paste items keep theirs.
TEST(TrayMenu, KeyEquivalentsFollowTheChordTextsAndATextWithoutAKeyShowsNone) {
  init_gtk();
  TrayState state;
  state.meeting_accelerator = "Ctrl+Alt+KeyK";
  auto tray = build_menu(state, nullptr);
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->meeting->accelerator(), "<Primary><Alt>k");
  EXPECT_EQ(tray->toggle->accelerator(), "");
  const std::pair<std::string, std::string> cases[] = {
      {"Ctrl+Cmd+M", "<Primary><Super>m"},  {"Ctrl+Shift+Digit1", "<Primary><Shift>1"},
      {"Alt+F5", "<Alt>F5"},                 {"Ctrl+Cmd+Space", "<Primary><Super>space"},
      {"Hyper+KeyK", ""},                    {"Ctrl+NoSuchKey", ""},
      {"", ""},
  };
  for (const auto& [text, want] : cases) {
    tray->meeting->set_accelerator(text);
    EXPECT_EQ(tray->meeting->accelerator(), want) << text;
  }
  tray->meeting->set_accelerator(std::nullopt);
  EXPECT_EQ(tray->meeting->accelerator(), "");
}

// With no panel to take it (a session bus without one, or no bus at all) the indicator
// falls back to an embedded tray icon once the main loop runs; that fallback searched
// the icon paths past their end (a sanitizer build shows it). Each case runs in a child:
// the toolkit keeps its first session bus for the process.
TEST(TrayIcon, FallsBackSafelyWithoutAPanelOrASessionBus) {
  platform::test_support::shared_display();
  testkit::TempDir dir;
  platform::test_support::PrivateBus bus;
  for (const std::string address : {bus.address(), std::string("unix:path=/nonexistent/bus")}) {
    const auto child = testkit::run_forked([&] {
      setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
      if (!gtk_init_check(nullptr, nullptr)) std::_Exit(3);
      auto tray = build_menu(TrayState{}, nullptr);
      if (!tray) std::_Exit(4);
      auto icon = build_icon(tray->menu, (dir / "tray").string());
      if (!icon) std::fprintf(stderr, "%s\n", icon.error().c_str());
      const auto deadline = g_get_monotonic_time() + 1'000'000;
      while (g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE);
      std::fflush(nullptr);
      std::_Exit(icon ? 0 : 1);
    });
    EXPECT_EQ(child.exit_code, 0) << address << ": " << child.err;
  }
}

}  // namespace
}  // namespace ui::tray_menu
