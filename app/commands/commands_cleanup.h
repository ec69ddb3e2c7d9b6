#pragma once
// The text cleanup commands of the settings page, bound into the dispatcher at start-up.
#include "app/dispatcher.h"

namespace app::commands {

// Adds formatting_options: the option rows for the cleanup levels and polish speeds.
void add_cleanup_handlers(dispatcher::Handlers& handlers);

}  // namespace app::commands
