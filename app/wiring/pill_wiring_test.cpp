// The tray and the pill as the application drives them: hiding the pill for an hour on
// a test clock, the tray's refresh and tooltips, the notes-ready line, menu routing,
// saving a dragged dock, and dismissing the copy card.
#include "app/wiring/pill_wiring.h"

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include "base/logging.h"
#include "platform/fake_pill_surface.h"
#include "platform/xvfb_display_testutil.h"
#include "tests/testkit/recording_emitter.h"

namespace app::pill_wiring {
namespace {

using nlohmann::json;
using platform::fakes::FakePillSurface;
using ui::tray_menu::TrayCommand;

// Log lines of the test, through the diagnostics sink.
struct LogLines {
  std::vector<std::string> lines;
  std::mutex mu;
  LogLines() {
    base::logging::set_diag_sink([this](base::logging::Level, std::string_view, std::string_view m) {
      std::lock_guard lk(mu);
      lines.emplace_back(m);
    });
  }
  ~LogLines() { base::logging::set_diag_sink(nullptr); }
  std::size_t count(std::string_view text) {
    std::lock_guard lk(mu);
    return static_cast<std::size_t>(std::ranges::count(lines, std::string(text)));
  }
};

void reset_pill() {
  ui::float_pill::PILL_SHOWN.store(false);
  ui::float_pill::DICTATING.store(false);
  ui::float_pill::MEETING_RECORDING.store(false);
  ui::float_pill::DRAGGING.store(false);
  ui::float_pill::POSITION.store(ui::float_pill::PillPosition::Bottom);
  ui::float_pill::release_copy_card({}, false, false);
}

struct Rig {
  std::shared_ptr<app::AppState> state;
  std::shared_ptr<FakePillSurface> surface = std::make_shared<FakePillSurface>();
  Clock::time_point now = Clock::time_point() + std::chrono::hours(100);
  std::vector<std::function<void()>> timers;
  std::optional<std::string> spawn_error;
  std::vector<std::pair<std::string, json>> emitted;
  std::vector<std::string> calls;
  TrayHandle tray;

  explicit Rig(base::AppSettings settings = {}) {
    reset_pill();
    state = std::make_shared<app::AppState>(app::AppStateInit{std::move(settings), nullptr, nullptr});
    auto t = std::make_shared<Tray>();
    t->state = state;
    t->pill.surface = surface;
    auto& a = t->actions;
    a.now = [this] { return now; };
    a.sleep_until = [](Clock::time_point) {};
    a.spawn = [this](std::string name, std::function<void()> body) -> std::expected<void, std::string> {
      if (spawn_error) return std::unexpected(*spawn_error);
      EXPECT_EQ(name, "tv-pill-unhide");
      timers.push_back(std::move(body));
      return {};
    };
    a.post_main = [](std::function<void()> f) { f(); };
    a.emit = [this](std::string_view n, const json& p) { emitted.emplace_back(std::string(n), p); };
    a.present_main = [this] { calls.push_back("present"); };
    a.start_take = [this] { calls.push_back("start"); };
    a.stop_take = [this] { calls.push_back("stop"); };
    tray = t;
    EXPECT_TRUE(ui::float_pill::show_float(t->pill));
  }
  ~Rig() { reset_pill(); }
};

TEST(PillHideHour, ComesBackAnHourAfterTheLastHideAndOnlyThen) {
  LogLines log;
  Rig rig;
  const auto t0 = rig.now;
  run_tray_command(rig.tray, TrayCommand::HidePillHour);
  EXPECT_FALSE(rig.surface->visible);
  EXPECT_FALSE(idle_pill_on(*rig.state, t0 + std::chrono::minutes(59)));
  rig.now = t0 + std::chrono::minutes(10);
  run_tray_command(rig.tray, TrayCommand::HidePillHour);
  ASSERT_EQ(rig.timers.size(), 2u);

  rig.now = t0 + std::chrono::minutes(60);
  rig.timers[0]();  // the first hour is over, but a newer hide owns the pill
  EXPECT_FALSE(rig.surface->visible);
  EXPECT_FALSE(idle_pill_on(*rig.state, rig.now));
  rig.now = t0 + std::chrono::minutes(70);
  EXPECT_TRUE(idle_pill_on(*rig.state, rig.now)) << "at the deadline itself the idle pill is back";
  rig.timers[1]();
  rig.timers[1]();
  EXPECT_TRUE(rig.surface->visible);
  EXPECT_EQ(log.count("pill: the hour is up — showing it again"), 1u);
  EXPECT_EQ(log.count("pill: hidden for an hour (until restart or Show Pill Now)"), 2u);
}

TEST(PillHideHour, ShowPillNowEndsTheHourAndItsTimerDoesNothing) {
  LogLines log;
  Rig rig;
  run_tray_command(rig.tray, TrayCommand::HidePillHour);
  EXPECT_TRUE(rig.state->pill_hide.is_hidden(rig.now));
  run_tray_command(rig.tray, TrayCommand::ShowPillNow);
  EXPECT_TRUE(rig.surface->visible);
  EXPECT_EQ(log.count("pill: hide ended early"), 1u);
  rig.surface->hide();
  rig.now += std::chrono::hours(2);
  rig.timers.at(0)();
  EXPECT_FALSE(rig.surface->visible) << "the old timer touched the pill";
  EXPECT_EQ(log.count("pill: the hour is up — showing it again"), 0u);
  run_tray_command(rig.tray, TrayCommand::ShowPillNow);  // no hide running: nothing logged
  EXPECT_EQ(log.count("pill: hide ended early"), 1u);
  EXPECT_TRUE(rig.surface->visible) << "but the pill is decided again";
}

TEST(PillHideHour, ATakeKeepsThePillAndAFailedTimerUndoesTheHide) {
  LogLines log;
  Rig rig;
  rig.state->is_recording.set(true);
  run_tray_command(rig.tray, TrayCommand::HidePillHour);
  EXPECT_TRUE(rig.surface->visible) << "the pill stays for the take";
  rig.state->is_recording.set(false);

  base::AppSettings off;
  off.show_floating_pill = false;
  Rig idle_off(off);
  idle_off.now += std::chrono::minutes(1);
  run_tray_command(idle_off.tray, TrayCommand::HidePillHour);
  idle_off.now += std::chrono::hours(1);
  idle_off.timers.at(0)();
  EXPECT_FALSE(idle_off.surface->visible) << "the hour ends with the idle pill off: it stays hidden";

  Rig broken;
  broken.spawn_error = "out of threads";
  run_tray_command(broken.tray, TrayCommand::HidePillHour);
  EXPECT_FALSE(broken.state->pill_hide.is_hidden(broken.now));
  EXPECT_TRUE(broken.surface->visible);
  EXPECT_EQ(log.count("pill: could not arm the unhide timer (out of threads) — not hiding"), 1u);
}

void init_gtk() {
  platform::test_support::shared_display();
  static const bool ready = gtk_init_check(nullptr, nullptr);
  ASSERT_TRUE(ready);
}

// The real menu, its handles in the state as start-up keeps them.
ui::tray_menu::BuiltTray install_menu(app::AppState& state) {
  auto built = ui::tray_menu::build_menu({}, nullptr);
  EXPECT_TRUE(built);
  keep_tray_handles(state, *built);
  state.tray.set(std::make_shared<ui::tray_menu::TrayIcon>(nullptr));
  return *built;
}

TEST(TraySync, TooltipLabelsAndStatesFollowTheSharedState) {
  EXPECT_EQ(tray_tooltip(true, true, true, true), "Murmel — hands-free recording");
  EXPECT_EQ(tray_tooltip(true, false, true, true), "Murmel — recording");
  EXPECT_EQ(tray_tooltip(false, true, true, true), "Murmel — transcribing…");
  EXPECT_EQ(tray_tooltip(false, false, false, true),
            "Dictation paused — another program has grabbed the keyboard");
  EXPECT_EQ(tray_tooltip(false, true, false, false), "Murmel — hold Right Ctrl to dictate");

  init_gtk();
  Rig rig;
  auto built = install_menu(*rig.state);
  rig.state->is_recording.set(true);
  rig.state->hands_free.set(true);
  rig.state->raw_text_available.set(true);
  run_tray_command(rig.tray, TrayCommand::HidePillHour);  // syncs
  EXPECT_TRUE(ui::float_pill::DICTATING.load());
  auto entries = built.menu->entries();
  EXPECT_EQ(entries[0].label, "Stop Dictation");
  EXPECT_TRUE(entries[3].enabled);
  const auto entry = [&](std::string_view id) {
    return *std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.id == id; });
  };
  EXPECT_FALSE(entry("hide_pill_hour").enabled);
  EXPECT_TRUE(entry("show_pill_now").enabled) << "Show Pill Now is enabled at once";
  EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(built.hands_free->widget())));
  EXPECT_EQ(rig.state->tray.get()->tooltip(), "Murmel — hands-free recording");

  // Stopping from the tray ends the hands-free latch too.
  run_tray_command(rig.tray, TrayCommand::Toggle);
  EXPECT_FALSE(rig.state->hands_free.get());
  rig.state->is_recording.set(false);
  rig.state->busy.set(true);
  sync_tray(*rig.tray);
  EXPECT_EQ(built.menu->entries()[0].label, "Start Dictation");
  EXPECT_EQ(rig.state->tray.get()->tooltip(), "Murmel — transcribing…");
  rig.state->busy.set(false);
  rig.state->secure_input.set({true, std::nullopt});
  sync_tray(*rig.tray);
  EXPECT_EQ(rig.state->tray.get()->tooltip(),
            "Dictation paused — another program has grabbed the keyboard");
  rig.state->secure_input.set({});
  sync_tray(*rig.tray);
  EXPECT_EQ(rig.state->tray.get()->tooltip(), "Murmel — hold Right Ctrl to dictate");
  EXPECT_EQ(rig.calls, (std::vector<std::string>{"stop"}));
}

TEST(TrayNotesReady, OneLineAboveTheMeetingItemOpensTheNewestNotesAndGoes) {
  init_gtk();
  LogLines log;
  Rig rig;
  auto built = install_menu(*rig.state);
  const auto layout = built.menu->entries();
  notes_ready_on_main(*rig.state, "m-1");
  notes_ready_on_main(*rig.state, "m-2");
  auto entries = built.menu->entries();
  ASSERT_EQ(entries.size(), layout.size() + 1);
  EXPECT_EQ(entries[5], (ui::tray_menu::Menu::Entry{"meeting_notes_open", "Meeting notes ready — Open", true}));
  EXPECT_EQ(entries[6].id, "meeting_toggle");

  on_menu_id(rig.tray, "meeting_notes_open");
  EXPECT_EQ(rig.calls, (std::vector<std::string>{"present"}));
  ASSERT_EQ(rig.emitted.size(), 1u);
  EXPECT_EQ(rig.emitted[0], (std::pair<std::string, json>{"navigate", "meetings:m-2"}));
  EXPECT_EQ(built.menu->entries(), layout) << "the line went and the layout is whole again";
  EXPECT_FALSE(rig.state->notes_ready_meeting.get());
  on_menu_id(rig.tray, "meeting_notes_open");  // nothing announced: nothing happens
  EXPECT_EQ(rig.emitted.size(), 1u);

  // A meeting that starts recording takes a new line out again.
  notes_ready_on_main(*rig.state, "m-3");
  meeting_items_on_main(*rig.state, true);
  entries = built.menu->entries();
  EXPECT_EQ(entries.size(), layout.size());
  EXPECT_EQ(entries[5].label, "Stop meeting");
  EXPECT_FALSE(entries[6].enabled);
  meeting_items_on_main(*rig.state, false);
  EXPECT_EQ(built.menu->entries()[5].label, "Record a meeting");

  on_menu_id(rig.tray, "x");
  on_menu_id(rig.tray, "meeting_kind");
  EXPECT_EQ(log.count("tray: no command for menu id \"x\""), 1u);
  EXPECT_EQ(log.count("tray: no command for menu id \"meeting_kind\""), 1u);
  on_menu_id(rig.tray, "meeting_start_virtual");
  EXPECT_EQ(log.count("meeting toggle from the tray kind picker: Meeting recording needs the capture engine — it is "
                      "not installed in this build."),
            1u);
}

TEST(TrayRouting, NavigationItemsPresentTheWindowAndNameThePage) {
  Rig rig;
  bool focused = false;
  std::const_pointer_cast<Tray>(rig.tray)->actions.focus_main = [&] { focused = true; };
  run_tray_command(rig.tray, TrayCommand::History);
  run_tray_command(rig.tray, TrayCommand::Settings);
  run_tray_command(rig.tray, TrayCommand::Shortcuts);
  EXPECT_TRUE(focused);
  EXPECT_EQ(rig.calls, (std::vector<std::string>{"present", "present"}));
  const std::vector<std::pair<std::string, json>> want = {
      {"navigate", "home"}, {"navigate", "settings"}, {"navigate", "settings"}, {"settings-tab", "shortcut"}};
  EXPECT_EQ(rig.emitted, want);
  run_tray_command(rig.tray, TrayCommand::Toggle);
  EXPECT_EQ(rig.calls.back(), "start");

  std::vector<std::string> opened;
  auto& a = std::const_pointer_cast<Tray>(rig.tray)->actions;
  a.open_uri = [&](const std::string& u) -> std::expected<void, std::string> {
    opened.push_back(u);
    return {};
  };
  run_tray_command(rig.tray, TrayCommand::Feedback);
  a.feedback_url = "file:///etc/passwd";
  run_tray_command(rig.tray, TrayCommand::Feedback);
  EXPECT_EQ(opened, (std::vector<std::string>{"https://murmel.example/feedback"})) << "only https pages are opened";
}

dispatcher::Outcome call(dispatcher::Handlers& h, const std::string& name, std::vector<dispatcher::Value> args = {}) {
  return h.at(name)(dispatcher::Args(std::move(args)));
}

TEST(PillCommands, ADragReleasedNearTheLeftEdgeSavesTheLeftDock) {
  LogLines log;
  Rig rig;
  rig.surface->primary = platform::PillDisplay{2.0, 0, 0, 3840, 2160};
  testkit::events::RecordingEmitter pages;
  std::vector<base::AppSettings> saved;
  std::optional<std::string> write_error;
  dispatcher::Handlers h;
  add_pill_handlers(h, {rig.state, rig.tray->pill,
                        [&](const base::AppSettings& s) -> std::expected<void, std::string> {
                          if (write_error) return std::unexpected(*write_error);
                          saved.push_back(s);
                          return {};
                        },
                        &pages});

  EXPECT_EQ(call(h, "pill_drag_end", {120.0, 5.0, true}), dispatcher::Outcome(nullptr)) << "no drag: nothing";
  EXPECT_TRUE(saved.empty());
  EXPECT_EQ(rig.state->settings.get().pill_position, "bottom");

  call(h, "pill_drag_start");
  call(h, "pill_drag_move", {10.0, 10.0});
  EXPECT_EQ(call(h, "pill_drag_end", {120.0, 900.0, true}), dispatcher::Outcome(nullptr));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].pill_position, "left");
  EXPECT_EQ(rig.state->settings.get().pill_position, "left");
  ASSERT_EQ(pages.named("settings").size(), 1u);
  EXPECT_EQ(pages.named("settings")[0]["pillPosition"], "left");
  EXPECT_EQ(log.count("pill dragged → left dock"), 1u);

  // The same dock again writes nothing.
  call(h, "pill_drag_start");
  call(h, "pill_drag_end", {10.0, 900.0, true});
  EXPECT_EQ(saved.size(), 1u);

  // A failed write rejects with its text; the new dock stays in memory.
  write_error = "disk full";
  call(h, "pill_drag_start");
  auto r = call(h, "pill_drag_end", {1900.0, 900.0, true});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().dump().find("disk full"), std::string::npos) << r.error().dump();
  EXPECT_EQ(rig.state->settings.get().pill_position, "right");
  EXPECT_EQ(ui::float_pill::POSITION.load(), ui::float_pill::PillPosition::Right);
}

TEST(PillCommands, DismissingTheCardHidesThePillUnlessSomethingStillNeedsIt) {
  base::AppSettings off;
  off.show_floating_pill = false;
  Rig rig(off);
  dispatcher::Handlers h;
  add_pill_handlers(h, {rig.state, rig.tray->pill, nullptr, nullptr});
  dictation::take::ShellSeam seam;
  fill_take_shell(seam, rig.tray);

  ui::float_pill::hold_copy_card(rig.tray->pill, json{{"text", "one"}});
  ui::float_pill::hold_copy_card(rig.tray->pill, json{{"text", "two"}});
  EXPECT_EQ(call(h, "pending_copy_card"), dispatcher::Outcome(json{{"text", "two"}}));
  seam.after_recording(seam.idle_pill_on());  // a take ends: the card holds the pill
  EXPECT_TRUE(rig.surface->visible);

  rig.state->busy.set(true);
  call(h, "dismiss_copy_card");
  EXPECT_TRUE(rig.surface->visible) << "a take still being decoded keeps it";
  rig.state->busy.set(false);
  ui::float_pill::hold_copy_card(rig.tray->pill, json{{"text", "three"}});
  call(h, "dismiss_copy_card");
  EXPECT_FALSE(rig.surface->visible);
  EXPECT_EQ(call(h, "pending_copy_card"), dispatcher::Outcome(nullptr));

  // A take's start drops a card and tells the pages.
  ui::float_pill::hold_copy_card(rig.tray->pill, json{{"text", "four"}});
  rig.surface->clear_events();
  seam.clear_copy_card_for_new_take();
  EXPECT_EQ(rig.surface->named("insert-copy-card-clear").size(), 1u);
  EXPECT_EQ(ui::float_pill::pending_copy_card(), std::nullopt);
}

}  // namespace
}  // namespace app::pill_wiring
