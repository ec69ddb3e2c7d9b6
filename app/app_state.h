#pragma once
// The one application state shared by the command handlers, the setup hook, the tray
// and pill code and the background workers, and the process-wide set-once cells that
// must be reachable without it.
//
// Every field that changes after start-up has its own lock (or is atomic). Code holds
// one such lock only while it copies or replaces that field, and never two at once, so
// no lock order exists to get wrong.
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/settings.h"
#include "base/once_cell.h"
#include "transcription/take_error.h"
#include "ui/pill_hide.h"

// Owned by subsystems that hold them in the state; only shared handles are kept here.
namespace db { class Database; }
namespace transcription { class TranscriptionManager; }
namespace record { class ActiveRecording; }
namespace vad { class WarmVad; }
namespace sysaudio { struct SavedOutput; }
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

// A value behind its own lock. Readers get a copy and work on it after the lock is
// released; a replaced value is destroyed outside the lock.
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // Puts `value` in and hands back what was there.
  T replace(T value) {
    std::lock_guard lock(mu_);
    return std::exchange(value_, std::move(value));
  }
  void set(T value) { (void)replace(std::move(value)); }
  // Moves the value out, leaving an empty one.
  T take()
    requires std::default_initializable<T>
  {
    return replace(T{});
  }
  // Runs `fn` on the value under the lock, for read-modify-write steps.
  template <class Fn>
  decltype(auto) with(Fn&& fn) {
    std::lock_guard lock(mu_);
    return std::forward<Fn>(fn)(value_);
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

// The hotkey's press and release state, owned by the hotkey edge handler.
struct HotkeyEdgeState {
  int state = 2;  // 0 pressed, 1 released, 2 no edge yet
  std::uint64_t last_edge_ms = 0;
};

// Whether Secure Input blocks the fn key, and which application holds it when known.
struct SecureInputState {
  bool blocked = false;
  std::optional<std::string> holder;
};

template <class T>
using Handle = Locked<std::shared_ptr<T>>;  // an optional shared handle behind a lock

// What start-up hands over when it builds the state; never replaced afterwards.
struct AppStateInit {
  AppSettings settings;
  std::shared_ptr<db::Database> db;
  std::shared_ptr<transcription::TranscriptionManager> transcription;
};

// Start-up builds exactly one and shares it (std::make_shared); it lives until exit.
struct AppState {
  explicit AppState(AppStateInit init);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Fields that own resources.
  Locked<AppSettings> settings;
  Locked<std::optional<std::string>> command_selection;  // selection at a command-mode start
  Handle<record::ActiveRecording> active_recording;      // the take being captured
  const std::shared_ptr<db::Database> db;
  Locked<std::optional<take_error::LastError>> last_error;  // the last take's error, for the status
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
  Locked<SecureInputState> secure_input;
  Handle<vad::WarmVad> warm_vad;  // empty until the warm-up thread has loaded it
  const std::shared_ptr<transcription::TranscriptionManager> transcription;
  Handle<support::PreparedBundle> prepared_bundle;  // prepared for preview, not yet sent
  Handle<sysaudio::SavedOutput> take_audio;         // empty: nothing to restore

  // Plain state values and flags.
  Locked<HotkeyEdgeState> hotkey_edge;
  Locked<bool> is_recording;
  Locked<bool> busy;
  Locked<bool> hands_free;
  Locked<bool> hands_free_by_chord;
  Locked<bool> session_cap_warned;
  Locked<bool> raw_text_available;
  // Polled by the decode; written with release and read with acquire ordering.
  std::atomic<bool> cancel_requested{false};
  // Moved by every cancel; a take compares the value read at its stop edge with the
  // current one to tell that it was cancelled late, after its decode began.
  std::atomic<std::uint64_t> cancel_epoch{0};
};

// Process-wide cells beside the state, each filled once.
// The notes job runner. (How the meeting and notes hooks reach the pages is
// NOTES_DESKTOP, app/meeting_notes.h, filled once the window shell runs.)
inline OnceCell<std::shared_ptr<notes::SummaryJobs>> SUMMARY_JOBS;

}  // namespace murmel
