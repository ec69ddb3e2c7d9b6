#pragma once
// The permission commands of the web pages: get_permissions, request_accessibility,
// open_privacy_settings, microphone_status, request_microphone and repair_permission.
#include <functional>
#include <memory>

#include "app/dispatcher.h"
#include "base/events.h"
#include "platform/privacy_probes.h"

namespace app::commands {

struct PermissionsContext {
  std::shared_ptr<platform::PrivacyProbes> probes;
  // Where "microphone-status" and "permission_repair" go; none drops them. Must outlive
  // a repair's re-probe (two minutes at most).
  base::events::Emitter* emitter = nullptr;
  // Whether the selected speech model is on disk and usable.
  std::function<bool()> model_ready;
};

void add_permission_handlers(dispatcher::Handlers& handlers, PermissionsContext context);

}  // namespace app::commands
