#pragma once
// The support bundle's commands: preview_support_bundle gathers and redacts the bundle
// and keeps it in the application state; send_support_bundle writes that same bundle as
// a ZIP on the Desktop and hands it to the mail client, or shows it in the file manager
// with the support address on the clipboard.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "platform/handoff.h"
#include "platform/privacy_probes.h"
#include "platform/window_shell.h"

namespace app::commands {

struct SupportContext {
  std::shared_ptr<app::AppState> state;     // settings, database and the prepared-bundle slot
  platform::WindowShell* shell = nullptr;   // the main thread, for the clipboard
  std::shared_ptr<platform::Handoff> handoff;
  std::shared_ptr<platform::PrivacyProbes> probes;
  std::filesystem::path data_root;  // its logs folder is read
  std::function<std::filesystem::path()> home;
  std::filesystem::path os_release = "/etc/os-release";
};

// The bundle as the preview shows it; also stored as the one `send` writes.
nlohmann::json preview_support_bundle(const SupportContext& c);
dispatcher::Outcome send_support_bundle(const SupportContext& c);

// Adds preview_support_bundle and send_support_bundle to `handlers`.
void add_support_handlers(dispatcher::Handlers& handlers, SupportContext context);

}  // namespace app::commands
