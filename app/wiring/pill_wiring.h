#pragma once
// The pill and the tray as the application drives them: whether the idle pill shows,
// the tray's menu choices and their routing, the refresh of the tray from the shared
// state, hiding the pill for an hour with the timer that brings it back, the notes-ready
// line, and the pill's page commands (dragging, the copy card).
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "app/settings_changes.h"
#include "base/events.h"
#include "dictation/take_seams.h"
#include "ui/float_pill.h"
#include "ui/pill_hide.h"
#include "ui/tray.h"

namespace platform {
class GtkShell;
class WindowShell;
}  // namespace platform
namespace delivery::paste {
struct Desktop;
}
namespace storage::history {
class TextDelivery;
}

namespace app::pill_wiring {

using Clock = std::chrono::steady_clock;

// The idle pill shows: `showFloatingPill` is on and no hide-for-an-hour lies ahead.
bool idle_pill_on(app::AppState& state, Clock::time_point now);

// The tray's tooltip for the take and Secure Input state.
std::string tray_tooltip(bool recording, bool hands_free, bool busy, bool secure_blocked);

// The page "Send Feedback…" opens: a setting of the build, since it belongs to whoever
// ships the program.
std::string_view feedback_url();

// What tray choices reach outside the pill and the menu. Unset members stand for
// facilities this build does not have; choosing them says so in the log.
struct TrayActions {
  std::function<void()> start_take;
  std::function<void()> stop_take;  // ends hands-free mode and stops the take (menu bar)
  std::function<void()> toggle_hands_free;
  std::function<void()> paste_last, copy_last, paste_raw;
  // Starts or stops a meeting of a kind ("in_person", "virtual", "unknown"); the error text.
  std::function<std::expected<void, std::string>(std::string_view kind)> toggle_meeting;
  std::function<void()> present_main;  // the main window, as opened from the tray
  // Brings the notetaker set-up card back on the Meetings page.
  std::function<void()> reopen_notetaker_setup;
  std::function<void()> focus_main;    // shows and focuses it without un-minimising
  std::function<void(std::string_view, const nlohmann::json&)> emit;  // to every window
  std::function<void()> quit;
  // Opens an https address in the user's browser; the error text.
  std::function<std::expected<void, std::string>(const std::string& url)> open_uri;
  std::string feedback_url = std::string(app::pill_wiring::feedback_url());
  // Runs `fn` on the main thread (at once when already there).
  std::function<void(std::function<void()>)> post_main;
  // Starts a named thread; the error text when it cannot be started.
  std::function<std::expected<void, std::string>(std::string name, std::function<void()> body)> spawn;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<void(Clock::time_point)> sleep_until = [](Clock::time_point t) { std::this_thread::sleep_until(t); };
};

struct Tray {
  std::shared_ptr<app::AppState> state;
  ui::float_pill::Pill pill;  // no surface: no windows, nothing to show
  TrayActions actions;
};
using TrayHandle = std::shared_ptr<const Tray>;

// The pill's keep-or-hide decision, when there is a pill.
void after_recording(const Tray& tray, bool keep);

// A menu choice by item id (main thread).
void on_menu_id(const TrayHandle& tray, std::string_view id);
// `kind` is used by the meeting-kind picker only.
void run_tray_command(const TrayHandle& tray, ui::tray_menu::TrayCommand command, std::string_view kind = "unknown");
// Refreshes labels, states and the tooltip; any thread, never waits.
void sync_tray(const Tray& tray);
// The body of "tv-pill-unhide": sleeps until the token's hour is over, then brings the
// pill back unless a newer hide or "Show Pill Now" owns it.
void unhide_when_due(const TrayHandle& tray, ui::tray_menu::PillHide::Token token);

// Notes of a meeting are ready: remembered, and one "Meeting notes ready — Open" line
// above the meeting item. Main thread.
void notes_ready_on_main(app::AppState& state, std::string meeting_id);
// Forgets the announced notes and takes the line out of the menu. Main thread.
void clear_notes_ready_on_main(app::AppState& state);
// The meeting items follow the recording state: "Stop meeting" and the kind picker off
// while a meeting records; a meeting that starts takes the notes-ready line out. Main
// thread; meant for the meeting status sink.
void meeting_items_on_main(app::AppState& state, bool recording);
// Presents the main window on the meeting's notes, then takes the line out.
void open_meeting_notes_now(const TrayHandle& tray, const std::string& meeting_id);

// The push-to-talk hint on the pill (main thread): the pill shows with the hint; when
// it was hidden before, it goes back to its resting state after a few seconds.
void show_fn_hint(const TrayHandle& tray, const std::string& hint);

// The take's pill and tray seam: the pill for a take, the hint, the card cleared when
// one starts, the tray refreshed, and the idle pill.
void fill_take_shell(dictation::take::ShellSeam& seam, const TrayHandle& tray);

// The pill page's commands: pill_drag_start, pill_drag_move, pill_drag_end,
// dismiss_copy_card and pending_copy_card.
struct PillCommands {
  std::shared_ptr<app::AppState> state;
  ui::float_pill::Pill pill;
  std::function<std::expected<void, std::string>(const base::AppSettings&)> persist;
  base::events::Emitter* emitter = nullptr;
};
void add_pill_handlers(dispatcher::Handlers& handlers, PillCommands context);

// nudge_ledger and nudge_mark_shown over the store.
void add_nudge_handlers(dispatcher::Handlers& handlers, std::shared_ptr<storage::db::Database> db);

// After a drag: saves the new dock when it differs from the setting and tells the pages.
std::expected<void, std::string> save_dock(const PillCommands& context, ui::float_pill::PillPosition position);

// ---- start-up ----
// The tray record start-up made, for the setup hook's menu; empty without one.
inline base::OnceCell<std::shared_ptr<Tray>> TRAY;
// Quit: hides the pill of the tray start-up made, when there is one. Main thread.
void hide_pill_at_exit();
// Keeps the built menu's handles in the state for relabelling.
void keep_tray_handles(app::AppState& state, const ui::tray_menu::BuiltTray& tray);
// The tray record over the desktop; the pill exists only beside windows.
std::shared_ptr<Tray> make_desktop_tray(std::shared_ptr<app::AppState> state, platform::WindowShell& shell,
                                        platform::GtkShell* windows);
// The pill's and the tray's part of a saved settings change: the pill's dock, shown or
// hidden, and the meeting item's key equivalent.
void bind_settings(settings_changes::Hooks& hooks, const TrayHandle& tray);
// The tray's dictation items, and the take's pill and tray seam.
void bind_take(Tray& tray, const dictation::take::AppHandle& app);
// The tray's actions on the newest transcript, run on `spawn`.
void bind_history(Tray& tray, std::shared_ptr<storage::db::Database> db,
                  std::shared_ptr<storage::history::TextDelivery> delivery,
                  std::function<void(std::function<void()>)> spawn);
// Copy cards that text delivery could not insert are kept by the pill.
void hold_copy_cards(delivery::paste::Desktop& desktop, const TrayHandle& tray);
// The setup hook's pill steps, after the tray is built: the dock from the settings, the
// pill shown or hidden, and its watchers. Main thread.
void setup_pill(const Tray& tray);

}  // namespace app::pill_wiring
