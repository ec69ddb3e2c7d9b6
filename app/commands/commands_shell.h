#pragma once
// The window shell's small commands: the user's first name for greetings, and the
// update check and install the pages ask for.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "updater/updater.h"

namespace app::commands {

struct ShellContext {
  std::shared_ptr<app::AppState> state;
  // The update configuration of this build; unset: `updater::build_config`.
  std::function<updater::Config()> updater_config;
  // The account's full-name field; unset: the password database's entry of this user.
  std::function<std::optional<std::string>()> full_name;
};

// user_display_name, check_for_update, install_update and update_service.
void add_shell_handlers(dispatcher::Handlers& handlers, ShellContext context);

// The first word of a full-name field, read up to its first comma (the rest holds
// office and telephone); "" when nothing is left or the text is not UTF-8.
std::string first_name(std::string_view gecos);

// check_for_update's answer: {"version", "currentVersion", "notes"} or null.
dispatcher::Outcome check_for_update(const app::AppState& state, const updater::Config& config);
// install_update's answer: the installed version text.
dispatcher::Outcome install_update(const updater::Config& config);

}  // namespace app::commands
