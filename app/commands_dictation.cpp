#include "app/commands_dictation.h"

#include "app/app_paths.h"
#include "app/background.h"
#include "app/main_thread.h"
#include "app/settings_file.h"
#include "dictation/app_status.h"
#include "notes/polish_stage.h"

namespace commands {

std::shared_ptr<take::TakeEnv> make_take_env(const DictationWiring& wiring) {
  auto env = std::make_shared<take::TakeEnv>();
  env->emitter = wiring.emitter;
  const auto& paths = app_paths::paths();
  env->paths = {paths.root, paths.recordings, paths.recovery};
  env->system.native_model_ready = [](const std::string& id) -> std::optional<transcription::ModelRef> {
    auto ready = murmel::native_model_ready(id);
    if (!ready) return std::nullopt;
    return transcription::ModelRef{ready->id, ready->path};
  };
  env->system.persist_settings = [](const murmel::AppSettings& s) { return murmel::persist_settings(s); };
  env->system.smoke_armed = wiring.smoke_armed;
  // The service holds no state of its own: requests go to the process-wide sidecar
  // pool, which is never destroyed, so takes may use it for as long as they hold the
  // record.
  env->system.polish = std::make_shared<polish::SidecarPolishService>();
  if (wiring.notifier)
    env->shell.notify = [n = wiring.notifier](const std::string& title, const std::string& body) {
      main_thread::notify(*n, title, body);
    };
  return env;
}

void add_dictation_handlers(dispatcher::Handlers& handlers, std::shared_ptr<murmel::AppState> state,
                            take::AppHandle app) {
  handlers["get_status"] = [state = std::move(state), app = std::move(app)](const dispatcher::Args&) {
    return dispatcher::Outcome(nlohmann::json(take::to_json(take::build_status(*state, *app))));
  };
}

}  // namespace commands
