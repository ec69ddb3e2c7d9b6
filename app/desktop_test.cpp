// The setup hook on a real GTK shell (virtual X display of the test's own): the main
// window's close only hides it and sends the one-time hint while it is due, the tray is
// built into the state's slots, and a release smoke run keeps the window hidden. The
// keyboard, the tray and the pill wired as start-up wires them: the chords' jobs reach
// the main thread, the Scratchpad chord opens its panel, the fn hint shows the pill, the
// tray reopens the notetaker set-up and its meeting item shows the bound chord. Without
// a display, the sleep signal still reaches the consumers.
#include "app/desktop.h"

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <cstdlib>
#include <thread>

#include "app/commands/commands_dictation.h"
#include "app/wiring/delivery_wiring.h"
#include "app/wiring/hotkey_wiring.h"
#include "app/wiring/pill_wiring.h"
#include "base/app_paths.h"
#include "hotkeys/ptt_tap.h"
#include "platform/fake_logind.h"
#include "platform/fake_privacy_probes.h"
#include "platform/gtk_script_wait_testutil.h"
#include "platform/xvfb_display_testutil.h"
#include "storage/meeting_setup.h"
#include "storage/store_testutil.h"
#include "tests/testkit/testkit.h"

// Last: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace app::desktop {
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
  // A desktop session has its bus: the tray's indicator registers there.
  platform::test_support::PrivateBus bus;
  auto child = testkit::run_forked(
      [body, &bus] {
        setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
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
  auto state = std::make_shared<app::AppState>(app::AppStateInit{{}, nullptr, nullptr});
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
  EXPECT_EQ(menu->entries().size(), 22u);
  EXPECT_EQ(menu->entries()[5].label, "Record a meeting (unavailable)");
  EXPECT_TRUE(state->tray_toggle_item.get() && state->tray_notes_ready_item.get() && state->tray.get());
  EXPECT_FALSE(state->raw_text_available.get());
}

// Turns the main loop until `done`, for at most `seconds`.
bool loop_until(const std::function<bool()>& done, double seconds = 30) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    platform::test_support::turn_main_loop();
  }
  return done();
}

// The services start-up builds for the keyboard, text delivery, the take, the pill and
// the tray, built by the same functions in the same order, over a real store.
struct StartupWiring {
  testkit::TempDir root;
  std::shared_ptr<storage::db::Database> db;
  std::shared_ptr<app::AppState> state;
  Shell shell;
  std::shared_ptr<platform::FakePrivacyProbes> privacy = std::make_shared<platform::FakePrivacyProbes>();
  std::shared_ptr<delivery::paste::Desktop> text;
  std::shared_ptr<pill_wiring::Tray> tray;
  settings_changes::Hooks settings_hooks;
  std::shared_ptr<hotkeys::hotkey_service::Service> keys;
  std::shared_ptr<dictation::take::TakeEnv> take;

  explicit StartupWiring(base::AppSettings settings) {
    ::setenv(base::app_paths::kOverrideVariable, root.path().c_str(), 1);
    db = storage::db::testing::open_ok(root / "tamrel_zuzez.db");
    state = std::make_shared<app::AppState>(app::AppStateInit{std::move(settings), db, nullptr});
    shell = make_shell(false);
    shell.windows->open_windows();
    text = delivery_wiring::make_desktop(*shell.shell, shell.windows, privacy);
    tray = pill_wiring::make_desktop_tray(state, *shell.shell, shell.windows);
    pill_wiring::TRAY.set(tray);
    pill_wiring::hold_copy_cards(*text, tray);
    // The settings file is not what these checks are about.
    settings_hooks.persist = [](const base::AppSettings&) -> std::expected<void, std::string> { return {}; };
    pill_wiring::bind_settings(settings_hooks, tray);
    keys = hotkey_wiring::make_service(
        {state, shell.shell.get(), true, privacy, [] { return false; }, [] { return false; }, [] {}});
    hotkey_wiring::fill_settings_hooks(settings_hooks, keys);
    take = commands::make_take_env({std::shared_ptr<base::events::Emitter>(std::shared_ptr<void>(), shell.windows),
                                    nullptr, [] { return false; }, privacy});
    hotkey_wiring::attach_take(*keys, take, text, db);
    pill_wiring::bind_take(*tray, take);
    pill_wiring::fill_take_shell(take->shell, tray);
    delivery_wiring::fill_seam(take->delivery, text);
    auto wiring = setup_hook(shell, {state, root.path(), false, false, "unix:path=/nonexistent"});
    EXPECT_TRUE(wiring) << wiring.error();
    hotkey_wiring::arm(keys);
  }
};

// Presses a chord on the X server as a keyboard would.
void press_chord(std::initializer_list<KeySym> keys) {
  Display* kb = XOpenDisplay(nullptr);
  ASSERT_NE(kb, nullptr);
  for (KeySym k : keys) XTestFakeKeyEvent(kb, XKeysymToKeycode(kb, k), True, CurrentTime);
  for (auto k = std::rbegin(keys); k != std::rend(keys); ++k)
    XTestFakeKeyEvent(kb, XKeysymToKeycode(kb, *k), False, CurrentTime);
  XSync(kb, False);
  XCloseDisplay(kb);
}

void keyboard_as_started();

TEST(StartupWiring, TheScratchpadChordOpensThePanelAndTheFnHintShowsThePillThroughTheMainThread) {
  checks_in_child(keyboard_as_started);
}

void keyboard_as_started() {
  ensure_display();
  base::AppSettings settings;
  settings.show_floating_pill = false;  // the pill shows only for the hint
  StartupWiring w(settings);
  auto* scratchpad = w.shell.windows->window("scratchpad");
  ASSERT_TRUE(scratchpad);
  ASSERT_FALSE(scratchpad->is_visible());
  // Arming registers the chords on the main thread; the table then says the Scratchpad
  // chord works, and pressing it must do what the table says.
  ASSERT_TRUE(loop_until([] {
    return hotkeys::hotkey_table::chord_status(hotkeys::hotkey_table::BindingAction::OpenScratchpad) ==
           hotkeys::hotkey_table::RegistrationStatus::registered();
  }));
  press_chord({XK_Control_L, XK_Super_L, XK_j});
  EXPECT_TRUE(loop_until([&] { return scratchpad->is_visible(); })) << "⌃⌘J did not open the Scratchpad";

  // The listener's hint step: the pill comes up with the hint, then goes back to rest.
  ASSERT_FALSE(ui::float_pill::PILL_SHOWN.load());
  w.keys->on_step(hotkeys::ptt::Step::FnWithoutModifierHint);
  EXPECT_TRUE(loop_until([] { return ui::float_pill::PILL_SHOWN.load(); })) << "the hint did not show the pill";
  EXPECT_TRUE(loop_until([] { return !ui::float_pill::PILL_SHOWN.load(); })) << "the pill stayed up after the hint";
}

void tray_as_started();

TEST(StartupWiring, TheTrayReopensTheNotetakerSetUpAndItsMeetingItemShowsTheChordAfterARebind) {
  checks_in_child(tray_as_started);
}

std::vector<std::string> entry_ids(const ui::tray_menu::Menu& menu) {
  std::vector<std::string> ids;
  for (const auto& e : menu.entries()) ids.push_back(e.id);
  return ids;
}

void tray_as_started() {
  ensure_display();
  StartupWiring w({});
  auto menu = w.state->tray_menu.get();
  ASSERT_TRUE(menu);
  const auto ids = entry_ids(*menu);
  const auto at = std::find(ids.begin(), ids.end(), "notetaker_setup");
  ASSERT_NE(at, ids.end());
  ASSERT_NE(at, ids.begin());
  EXPECT_EQ(*(at - 1), "shortcuts");
  const auto entry = menu->entries()[static_cast<std::size_t>(at - ids.begin())];
  EXPECT_EQ(entry.label, "Set up Notetaker…");
  EXPECT_TRUE(entry.enabled);

  // The meeting item shows the bound chord from the start, and the new one after a
  // rebind saved from the settings page.
  auto meeting = w.state->tray_meeting_item.get();
  ASSERT_TRUE(meeting);
  EXPECT_EQ(meeting->accelerator(), "<Primary><Super>m");
  base::AppSettings next = w.state->settings.get();
  next.meeting_chord = base::ChordSetting{"KeyK", true, true, false, false};
  auto saved = settings_changes::save_settings(*w.state, next, w.settings_hooks);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_TRUE(loop_until([&] { return meeting->accelerator() == "<Primary><Alt>k"; })) << meeting->accelerator();

  // Choosing the item brings a dismissed card back and shows the Meetings page.
  storage::meetings::NotetakerSetup dismissed;
  dismissed.tour = true;
  dismissed.dismissed = true;
  ASSERT_TRUE(storage::db::set_notetaker_setup(*w.db, dismissed));
  ASSERT_TRUE(page_says(*w.shell.windows, "document.title", "Murmel"));
  ASSERT_TRUE(eval(*w.shell.windows,
                   "window.__seen = []; for (const n of ['navigate', 'notetaker-setup']) window.__murmel.listen(n, "
                   "(e) => window.__seen.push([n, e.payload])); return true;"));
  w.shell.windows->hide("main");
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu->widget()));
  for (GList* l = items; l; l = l->next)
    if (GTK_IS_MENU_ITEM(l->data) && gtk_menu_item_get_label(GTK_MENU_ITEM(l->data)) == std::string("Set up Notetaker…"))
      gtk_menu_item_activate(GTK_MENU_ITEM(l->data));
  g_list_free(items);
  const auto setup = storage::db::notetaker_setup(*w.db);
  EXPECT_FALSE(setup.dismissed);
  EXPECT_TRUE(setup.tour) << "the card comes back with its progress";
  EXPECT_TRUE(loop_until([&] { return w.shell.windows->window("main")->is_visible(); }));
  EXPECT_TRUE(page_says(*w.shell.windows, "window.__seen.map((s) => s[0] === 'navigate' ? s : [s[0], s[1].dismissed])",
                        json::array({json::array({"navigate", "meetings"}), json::array({"notetaker-setup", false})})));
}

// Without a display the main thread runs no GLib loop; the sleep signal must still reach
// the consumers before the delay lock goes, and waking must take the lock again.
TEST(SetupHook, WithoutADisplayTheSleepSignalReachesTheConsumersBeforeTheDelayIsReleased) {
  platform::test_support::PrivateBus bus;
  platform::test_support::FakeLogind logind(bus.address());
  testkit::TempDir root;
  auto state = std::make_shared<app::AppState>(app::AppStateInit{{}, nullptr, nullptr});
  Shell shell{std::make_unique<platform::HeadlessShell>(), nullptr};
  std::atomic<int> parked{0};
  std::atomic<bool> held_while_parking{false};
  // The observer is process-wide and its consumers point into this frame.
  struct Unregister {
    ~Unregister() { power::unregister_sleep_wake_observer(); }
  } unregister_at_end;
  SetupInputs in{state, root.path(), false, false, bus.address()};
  in.dictation_will_sleep = [&] {
    held_while_parking = !logind.all_released("delay");
    ++parked;
  };
  auto wiring = setup_hook(shell, in);
  ASSERT_TRUE(wiring) << wiring.error();
  ASSERT_EQ(logind.taken("delay"), 1);

  // Nothing on this thread turns a GLib loop from here on.
  logind.prepare_for_sleep(true);
  ASSERT_TRUE(testkit::eventually([&] { return parked.load() == 1; })) << "the sleep signal never arrived";
  EXPECT_TRUE(held_while_parking.load()) << "the system must wait for the consumers";
  EXPECT_TRUE(testkit::eventually([&] { return logind.all_released("delay"); }));

  logind.prepare_for_sleep(false);
  EXPECT_TRUE(testkit::eventually([&] { return logind.taken("delay") == 2 && !logind.all_released("delay"); }));
  EXPECT_EQ(parked.load(), 1);

  EXPECT_TRUE(power::unregister_sleep_wake_observer());
  EXPECT_TRUE(testkit::eventually([&] { return logind.all_released("delay"); }));
}

}  // namespace
}  // namespace app::desktop
