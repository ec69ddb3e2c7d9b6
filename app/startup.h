#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/app_context.h"

namespace app {

struct AppState;

// Takes the process from its first instruction to the window shell's event loop and
// ends it, with status 0, once that loop has ended and the exit steps have run. Every
// refusal ends the process from inside with its exit status.
[[noreturn]] void run();

// The refusal printed when the context was generated for another bundle identifier;
// nothing when it matches the identity compiled into this build.
std::optional<std::string> identity_refusal(const ui::AppContext& context);

// The bounded teardown once the event loop has ended: the six quit steps on `state`
// inside the 3 s budget, then the report line.
void run_exit_steps(const std::shared_ptr<AppState>& state);

// The process arguments, program path first.
std::vector<std::string> process_args();

// Exit statuses of start-up.
inline constexpr int kExitPanic = 101;
inline constexpr int kExitConfig = 78;

}  // namespace app
