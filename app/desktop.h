#pragma once
// The desktop side of start-up: the window shell the process runs on (windows when a
// display can be opened, none otherwise) and the setup hook that wires the running
// process to the desktop before the loop starts: the windows' event hooks, sleep and
// wake, the tray, and in a smoke run the test script hook.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "app/power.h"
#include "app/settings_changes.h"
#include "platform/gtk_shell.h"
#include "platform/script_hook.h"
#include "platform/window_shell.h"
#include "ui/tray.h"

namespace app::desktop {

struct Shell {
  std::unique_ptr<platform::WindowShell> shell;
  platform::GtkShell* windows = nullptr;  // the same shell, when it has windows
};

// The GTK shell with the application's windows, or the headless one when no display
// can be opened. `hide_main` keeps the main window hidden at start.
Shell make_shell(bool hide_main);

struct SetupInputs {
  std::shared_ptr<app::AppState> state;
  std::filesystem::path data_root;
  bool smoke = false;          // arms the test script hook
  bool release_smoke = false;  // the main window stays hidden
  std::string bus_address;     // the bus logind is on; empty: the system bus
  settings_changes::Autostart* autostart = nullptr;   // launch at login; null: none
  std::function<void()> dictation_will_sleep;         // parks a recording take; empty: nothing
};

// What the hook leaves running for the life of the process.
struct Wiring {
  std::unique_ptr<platform::ScriptHook> script_hook;
};

// True when the newest history entry has a raw text that differs from its final text
// (both trimmed); a failed query counts as no entry.
bool raw_text_differs(app::AppState& state);

// The wiring steps, on the main thread. Fails only when the tray cannot be built.
std::expected<Wiring, std::string> setup_hook(Shell& shell, const SetupInputs& in);

}  // namespace app::desktop
