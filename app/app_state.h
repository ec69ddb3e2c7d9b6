#pragma once
// The one application state shared by the command handlers, the setup hook, the tray
// and pill code and the background workers, and the process-wide set-once cells that
// must be reachable without it.
//
// Every field that changes after start-up has its own lock (or is atomic), as in the
// take's part (dictation/take_state.h).
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/locked.h"
#include "base/once_cell.h"
#include "base/settings.h"
#include "dictation/take_state.h"
#include "ui/pill_hide.h"

// Owned by subsystems that hold them in the state; only shared handles are kept here.
namespace db { class Database; }
namespace transcription { class TranscriptionManager; }
namespace support { class PreparedBundle; }
namespace meeting_control { class MeetingController; }
namespace notes { class SummaryJobs; }
namespace tray_menu {
class TrayIcon;
class Menu;
class MenuItem;
class CheckMenuItem;
class Submenu;
}  // namespace tray_menu

namespace murmel {

// The hotkey's press and release state, owned by the hotkey edge handler.
struct HotkeyEdgeState {
  int state = 2;  // 0 pressed, 1 released, 2 no edge yet
  std::uint64_t last_edge_ms = 0;
};

// What start-up hands over when it builds the state; never replaced afterwards.
struct AppStateInit {
  AppSettings settings;
  std::shared_ptr<db::Database> db;
  std::shared_ptr<transcription::TranscriptionManager> transcription;
};

// Start-up builds exactly one and shares it (std::make_shared); it lives until exit.
// What a dictation take works on is its TakeState part.
struct AppState : TakeState {
  explicit AppState(AppStateInit init);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  Handle<tray_menu::TrayIcon> tray;
  Handle<tray_menu::MenuItem> tray_toggle_item;
  Handle<tray_menu::CheckMenuItem> tray_hands_free_item;
  Handle<tray_menu::MenuItem> tray_paste_raw_item;
  Handle<tray_menu::MenuItem> tray_hide_pill_item;
  Handle<tray_menu::MenuItem> tray_show_pill_item;
  tray_menu::PillHide pill_hide;  // the hide-for-an-hour; one lock of its own
  Handle<tray_menu::MenuItem> tray_meeting_item;
  Handle<tray_menu::Submenu> tray_meeting_kind_menu;
  Handle<tray_menu::MenuItem> tray_notes_ready_item;
  Locked<std::optional<std::string>> notes_ready_meeting;  // meeting the notes-ready entry opens
  Handle<tray_menu::Menu> tray_menu;
  OnceCell<std::shared_ptr<meeting_control::MeetingController>> meeting_controller;
  Handle<support::PreparedBundle> prepared_bundle;  // prepared for preview, not yet sent
  Locked<HotkeyEdgeState> hotkey_edge;
};

// Process-wide cells beside the state, each filled once.
// The notes job runner. (How the meeting and notes hooks reach the pages is
// NOTES_DESKTOP, app/meeting_notes.h, filled once the window shell runs.)
inline OnceCell<std::shared_ptr<notes::SummaryJobs>> SUMMARY_JOBS;

}  // namespace murmel
