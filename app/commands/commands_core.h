#pragma once
// The App core's own commands, bound into the dispatcher at start-up.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "app/settings_changes.h"
#include "platform/window_shell.h"
#include "ui/float_pill.h"

namespace app::commands {

// A page coordinate as a cell value: rounded half away from zero, clamped to the
// 32-bit range; not-a-number is 0.
std::int32_t hitbox_cell_value(double points);

struct CoreContext {
  std::shared_ptr<app::AppState> state;
  platform::WindowShell* shell = nullptr;
  settings_changes::Hooks settings;
  std::filesystem::path data_root;
  // Starts the application again in place of this process; returns only on failure.
  std::function<std::string()> relaunch;
};

// get_settings, save_settings, set_dictation_languages, relaunch_app, pill_set_hitbox,
// claim_hide_hint, engine_status, language_options and show_main.
dispatcher::Handlers core_handlers(CoreContext context);

// Replaces this process with a fresh start of the same program and arguments; the
// answer is the reason when that could not be done.
std::string relaunch_in_place();

}  // namespace app::commands
