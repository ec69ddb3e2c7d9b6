#pragma once
// The keyboard paths as start-up wires them: the X11 push-to-talk listener and global
// chords, the hotkey service over the take path, the settings save's hotkey hooks, the
// status notifications, the `hotkey_bindings` command, the permission watch's re-arm,
// and the arming closure posted to the main thread at the end of set-up.
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "app/settings_changes.h"
#include "delivery/live_insert.h"
#include "hotkeys/service/hotkey_service.h"
#include "platform/event_tap.h"
#include "platform/global_shortcuts.h"
#include "platform/privacy_probes.h"
#include "platform/window_shell.h"

namespace app::hotkey_wiring {

struct Inputs {
  std::shared_ptr<app::AppState> state;
  platform::WindowShell* shell = nullptr;
  bool has_display = false;  // the shell has windows: X11 is there
  std::shared_ptr<platform::PrivacyProbes> privacy;
  std::function<bool()> smoke_armed;
  std::function<bool()> release_smoke_armed;
  // Starts the release smoke run once the keys are armed.
  std::function<void()> spawn_release_smoke;
  // The session's listener and chords; when neither is given, X11's where there is a display.
  std::shared_ptr<platform::EventTap> tap;
  std::shared_ptr<platform::GlobalShortcuts> shortcuts;
};

// Builds the service (its pump starts) with the desktop's chord facility and listener.
// The take path is attached later with `attach_take`.
std::shared_ptr<hotkeys::hotkey_service::Service> make_service(const Inputs& in);

// The settings save's hooks: chord swaps, the dictate toggle's rebind, the push-to-talk
// words.
void fill_settings_hooks(settings_changes::Hooks& hooks, std::shared_ptr<hotkeys::hotkey_service::Service> svc);

// The take path: its controls, the delivery desktop for the selection and the history
// actions, and the take's hotkey seam.
void attach_take(hotkeys::hotkey_service::Service& svc, std::shared_ptr<dictation::take::TakeEnv> env,
                 std::shared_ptr<delivery::paste::Desktop> desktop, std::shared_ptr<storage::db::Database> db);

// What the Shortcut tab shows for desktops whose own bindings pass keys on: the
// compositor config lines for holding `keysym`, and every command with what it does.
nlohmann::json desktop_bindings(const std::string& program, const std::string& keysym);
// How those lines name this program: "murmel" when the command search finds it, else
// its full path.
std::string program_for_bindings();

// `hotkey_bindings`.
void add_handlers(dispatcher::Handlers& handlers, std::shared_ptr<hotkeys::hotkey_service::Service> svc);

// Status notifications, the chord handler, the permission watch's re-arm, and the
// arming posted to the main thread. Last step of set-up.
void arm(std::shared_ptr<hotkeys::hotkey_service::Service> svc);

}  // namespace app::hotkey_wiring
