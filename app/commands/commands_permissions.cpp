#include "app/commands/commands_permissions.h"

#include <system_error>

#include <fmt/format.h>

#include "base/threads.h"
#include "permissions/mic_auth.h"
#include "permissions/repair.h"
#include "permissions/report.h"

namespace app::commands {
namespace {

nlohmann::json plain(const nlohmann::ordered_json& j) { return nlohmann::json::parse(j.dump()); }

}  // namespace

void add_permission_handlers(dispatcher::Handlers& h, PermissionsContext context) {
  using dispatcher::Args;
  using dispatcher::Outcome;
  auto ctx = std::make_shared<PermissionsContext>(std::move(context));

  h["get_permissions"] = [ctx](const Args&) -> Outcome {
    const bool ready = ctx->model_ready && ctx->model_ready();
    return plain(permissions::to_json(permissions::report(*ctx->probes, ready)));
  };

  h["request_accessibility"] = [ctx](const Args&) -> Outcome {
    return permissions::perm_probe::ax_trusted_prompt(*ctx->probes);
  };

  h["open_privacy_settings"] = [](const Args& a) -> Outcome {
    // The reason is a sentence for the person (which program is missing, what to open by
    // hand), so it goes to the page as a refusal the page shows as written.
    if (auto opened = permissions::open_privacy_pane(a.str(0)); !opened)
      return std::unexpected(dispatcher::CommandError::refused(opened.error()).to_json());
    return nullptr;
  };

  h["microphone_status"] = [ctx](const Args&) -> Outcome {
    return std::string(permissions::mic_auth::text(permissions::mic_auth::authorization_status(*ctx->probes)));
  };

  h["request_microphone"] = [ctx](const Args&) -> Outcome {
    const auto before = permissions::mic_auth::text(permissions::mic_auth::authorization_status(*ctx->probes));
    permissions::mic_auth::request_access(*ctx->probes, ctx->emitter, "mic auth: the sound server answered {}");
    return std::string(before);
  };

  h["repair_permission"] = [ctx](const Args& a) -> Outcome {
    const std::string& text = a.str(0);
    const auto service = permissions::perm_probe::parse_service(text);
    if (!service) return dispatcher::fail(fmt::format("unknown permission service: {}", text));
    auto outcome = permissions::perm_probe::repair(*service);
    if (outcome.ok) {
      try {
        base::spawn_named("perm-repair-reprobe", [ctx, s = *service] {
          permissions::perm_probe::ReprobeDeps deps;
          deps.probe = [ctx] { return permissions::perm_probe::probe_all(*ctx->probes); };
          deps.emitter = ctx->emitter;
          (void)permissions::perm_probe::reprobe(s, deps);
        }).detach();
      } catch (const std::system_error&) {
        // Without the re-probe the pages learn the state from the watcher.
      }
    }
    return plain(to_json(outcome));
  };
}

}  // namespace app::commands
