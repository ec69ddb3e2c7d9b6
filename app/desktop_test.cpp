// The setup hook on a real GTK shell (virtual X display of the test's own): the main
// window's close only hides it and sends the one-time hint while it is due, the tray is
// built into the state's slots, and a release smoke run keeps the window hidden.
#include "app/desktop.h"

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include "platform/gtk_script_wait.h"
#include "platform/xvfb_display.h"
#include "tests/testkit/testkit.h"

namespace desktop {
namespace {

using nlohmann::json;

void ensure_display() { platform::test_support::shared_display(); }

// What the window manager sends when the user closes the main window.
void close_main_window() {
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
    if (!title || std::string(title) != "Murmel" || !gtk_widget_get_window(GTK_WIDGET(l->data))) continue;
    GdkEvent* e = gdk_event_new(GDK_DELETE);
    e->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(l->data))));
    gtk_main_do_event(e);
    gdk_event_free(e);
  }
  g_list_free(tops);
}

platform::ScriptResult eval(platform::GtkShell& shell, const std::string& script) {
  return platform::test_support::evaluate_and_wait(shell, "main", script);
}

bool page_says(platform::GtkShell& shell, const std::string& script, const json& want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto r = eval(shell, script); r && *r == want) return true;
    g_usleep(20'000);
  }
  return false;
}

// The toolkit and its script engine install process-wide signal handlers and threads,
// so the checks run in a child of their own and leave this program as it was.
void checks_in_child(void (*body)()) {
  auto child = testkit::run_forked(
      [body] {
        body();
        std::fflush(nullptr);
        std::_Exit(testing::Test::HasFailure() ? 1 : 0);
      },
      120);
  EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
}

void closing_main_and_the_tray();

TEST(SetupHook, ClosingMainHidesItAndSendsTheHintUntilItsMarkerExistsAndTheTrayFillsTheSlots) {
  checks_in_child(closing_main_and_the_tray);
}

void closing_main_and_the_tray() {
  ensure_display();
  testkit::TempDir root;
  auto state = std::make_shared<murmel::AppState>(murmel::AppStateInit{{}, nullptr, nullptr});
  Shell shell = make_shell(false);
  ASSERT_TRUE(shell.windows);
  shell.windows->open_windows();
  auto wiring = setup_hook(shell, {state, root.path(), false, false, "unix:path=/nonexistent"});
  ASSERT_TRUE(wiring) << wiring.error();
  EXPECT_FALSE(wiring->script_hook) << "only a smoke run has the script hook";
  auto* main = shell.windows->window("main");
  ASSERT_TRUE(main && main->is_visible());
  EXPECT_FALSE(shell.windows->window("scratchpad")->is_visible());

  ASSERT_TRUE(page_says(*shell.windows, "document.title", "Murmel"));
  ASSERT_TRUE(eval(*shell.windows, "window.__hints = 0; window.__murmel.listen('window_hidden_hint', () => "
                                   "window.__hints++); return true;"));
  close_main_window();
  EXPECT_FALSE(main->is_visible());
  main->show();
  close_main_window();
  EXPECT_TRUE(page_says(*shell.windows, "window.__hints", 2)) << "sent on every close until claimed";
  testkit::write_text(root / ".hide-hint-shown", "1\n");
  main->show();
  close_main_window();
  EXPECT_FALSE(main->is_visible());
  g_usleep(200'000);
  EXPECT_EQ(eval(*shell.windows, "window.__hints"), json(2));

  auto menu = state->tray_menu.get();
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->entries().size(), 21u);
  EXPECT_EQ(menu->entries()[5].label, "Record a meeting (unavailable)");
  EXPECT_TRUE(state->tray_toggle_item.get() && state->tray_notes_ready_item.get() && state->tray.get());
  EXPECT_FALSE(state->raw_text_available.get());
}

}  // namespace
}  // namespace desktop
