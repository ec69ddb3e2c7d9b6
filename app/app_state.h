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
namespace storage::db { class Database; }
namespace transcription { class TranscriptionManager; }
namespace support { class PreparedBundle; }
namespace meetings::meeting_control { class MeetingController; }
namespace meeting_notes { class SummaryJobs; }
namespace ui::tray_menu {
class TrayIcon;
class Menu;
class MenuItem;
class CheckMenuItem;
class Submenu;
}  // namespace ui::tray_menu

namespace app {

// The hotkey's press and release state, owned by the hotkey edge handler.
struct HotkeyEdgeState {
  int state = 2;  // 0 pressed, 1 released, 2 no edge yet
  std::uint64_t last_edge_ms = 0;
};

// What start-up hands over when it builds the state; never replaced afterwards.
struct AppStateInit {
  base::AppSettings settings;
  std::shared_ptr<storage::db::Database> db;
  std::shared_ptr<transcription::TranscriptionManager> transcription;
};

// Start-up builds exactly one and shares it (std::make_shared); it lives until exit.
// What a dictation take works on is its TakeState part.
struct AppState : dictation::TakeState {
  explicit AppState(AppStateInit init);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  base::Handle<ui::tray_menu::TrayIcon> tray;
  base::Handle<ui::tray_menu::MenuItem> tray_toggle_item;
  base::Handle<ui::tray_menu::CheckMenuItem> tray_hands_free_item;
  base::Handle<ui::tray_menu::MenuItem> tray_paste_raw_item;
  base::Handle<ui::tray_menu::MenuItem> tray_hide_pill_item;
  base::Handle<ui::tray_menu::MenuItem> tray_show_pill_item;
  ui::tray_menu::PillHide pill_hide;  // the hide-for-an-hour; one lock of its own
  base::Handle<ui::tray_menu::MenuItem> tray_meeting_item;
  base::Handle<ui::tray_menu::Submenu> tray_meeting_kind_menu;
  base::Handle<ui::tray_menu::MenuItem> tray_notes_ready_item;
  base::Locked<std::optional<std::string>> notes_ready_meeting;  // meeting the notes-ready entry opens
  base::Handle<ui::tray_menu::Menu> tray_menu;
  base::OnceCell<std::shared_ptr<meetings::meeting_control::MeetingController>> meeting_controller;
  base::Handle<support::PreparedBundle> prepared_bundle;  // prepared for preview, not yet sent
  base::Locked<HotkeyEdgeState> hotkey_edge;
};

// Process-wide cells beside the state, each filled once.
// The notes job runner. (How the meeting and notes hooks reach the pages is
// NOTES_DESKTOP, app/meeting_notes.h, filled once the window shell runs.)
inline base::OnceCell<std::shared_ptr<meeting_notes::SummaryJobs>> SUMMARY_JOBS;

}  // namespace app
