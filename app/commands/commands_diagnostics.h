#pragma once
// The diagnostics page's commands, bound at start-up: the snapshot and its export, the
// crash list with acknowledge and clear, and the logs and data folders opened in the
// file manager (the logs one after refreshing the crash summary beside the logs).
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "permissions/report.h"
#include "platform/handoff.h"
#include "support/diag_snapshot.h"

namespace app::commands {

struct DiagnosticsContext {
  std::shared_ptr<app::AppState> state;
  // A fresh permission report, given whether the selected speech model is ready.
  std::function<permissions::PermissionReport(bool model_ready)> permissions;
  std::shared_ptr<platform::Handoff> handoff;
  std::filesystem::path data_root;
};

// The crash summary's file in the logs folder.
inline constexpr std::string_view kCrashSummaryFile = "crash-summary.txt";

// Grant key to state word for every row of the report, plus "post_event": authorized
// only when the raw probe was granted (also under a development host).
std::map<std::string, std::string> permission_states(const permissions::PermissionReport& report);

// The health report of the running application.
support::diagnostics::Health diagnostics_health(const DiagnosticsContext& context);

// Adds diagnostics_snapshot, export_diagnostics, list_crash_events,
// acknowledge_crash_events, clear_crash_events, open_logs_dir and open_data_dir.
void add_diagnostics_handlers(dispatcher::Handlers& handlers, DiagnosticsContext context);

}  // namespace app::commands
