#include "app/commands/commands_dictation.h"

#include <mutex>
#include <optional>

#include "app/background.h"
#include "app/main_thread.h"
#include "app/settings_file.h"
#include "audio/capture_setup.h"
#include "base/app_paths.h"
#include "dictation/app_status.h"
#include "dictation/kept_takes.h"
#include "dictation/retry_take.h"
#include "dictation/take_controls.h"
#include "permissions/mic_auth.h"
#include "polish/polish_stage.h"

namespace app::commands {

std::shared_ptr<dictation::take::TakeEnv> make_take_env(const DictationWiring& wiring) {
  auto env = std::make_shared<dictation::take::TakeEnv>();
  env->emitter = wiring.emitter;
  const auto& paths = base::app_paths::paths();
  env->paths = {paths.root, paths.recordings, paths.recovery};
  env->system.native_model_ready = [](const std::string& id) -> std::optional<transcription::ModelRef> {
    auto ready = app::native_model_ready(id);
    if (!ready) return std::nullopt;
    return transcription::ModelRef{ready->id, ready->path};
  };
  env->system.persist_settings = [](const base::AppSettings& s) { return app::persist_settings(s); };
  env->system.smoke_armed = wiring.smoke_armed;
  // The service holds no state of its own: requests go to the process-wide sidecar
  // pool, which is never destroyed, so takes may use it for as long as they hold the
  // record.
  env->system.polish = std::make_shared<polish::SidecarPolishService>();
  if (wiring.privacy) {
    // The status is rebuilt at every take edge, some on the main thread, and each
    // answer of the desktop costs two bus connections: one answer serves for a moment.
    struct Cached {
      std::mutex mu;
      std::optional<std::chrono::steady_clock::time_point> at;
      bool trusted = false;
    };
    env->system.accessibility_trusted = [privacy = wiring.privacy, cached = std::make_shared<Cached>()] {
      const auto now = std::chrono::steady_clock::now();
      {
        std::lock_guard lk(cached->mu);
        if (cached->at && now - *cached->at < kAccessibilityFresh) return cached->trusted;
      }
      const bool trusted = privacy->accessibility();
      std::lock_guard lk(cached->mu);
      cached->at = now;
      cached->trusted = trusted;
      return trusted;
    };
    // Asked of the sound server at every press, so a press with no server or no
    // microphone is declined at once with its reason on the pill; one answer serves for
    // a moment, as above.
    struct CachedMic {
      std::mutex mu;
      std::optional<std::chrono::steady_clock::time_point> at;
      permissions::mic_auth::MicAuth state = permissions::mic_auth::MicAuth::Authorized;
    };
    env->system.mic_authorization = [privacy = wiring.privacy, cached = std::make_shared<CachedMic>()] {
      // A smoke run's test microphone is no device of the sound server's.
      if (!audio::record::records_from_sound_server()) return permissions::mic_auth::MicAuth::Authorized;
      const auto now = std::chrono::steady_clock::now();
      {
        std::lock_guard lk(cached->mu);
        if (cached->at && now - *cached->at < kAccessibilityFresh) return cached->state;
      }
      const auto state = permissions::mic_auth::authorization_status(*privacy);
      std::lock_guard lk(cached->mu);
      cached->at = now;
      cached->state = state;
      return state;
    };
  }
  if (wiring.notifier)
    env->shell.notify = [n = wiring.notifier](const std::string& title, const std::string& body) {
      main_thread::notify(*n, title, body);
    };
  return env;
}

void add_dictation_handlers(dispatcher::Handlers& handlers, std::shared_ptr<app::AppState> state,
                            dictation::take::AppHandle app) {
  handlers["get_status"] = [state, app](const dispatcher::Args&) {
    return dispatcher::Outcome(nlohmann::json(dictation::take::to_json(dictation::take::build_status(*state, *app))));
  };
  // Both may wait for the capture to stop (up to 5 s), so they run on a command worker.
  handlers["cancel_transcription"] = [state, app](const dispatcher::Args&) {
    return dispatcher::Outcome(dictation::take::cancel_take(app, state));
  };
  handlers["manual_toggle"] = [state, app](const dispatcher::Args&) {
    dictation::take::manual_toggle(app, state);
    return dispatcher::Outcome(nullptr);
  };
  handlers["list_failed_dictations"] = [state, app](const dispatcher::Args&) -> app::dispatcher::Outcome {
    auto rows = dictation::take::list_failed_dictations(*state->db, app->paths.recovery);
    if (!rows) return dispatcher::fail(std::move(rows.error()));
    auto out = nlohmann::json::array();
    for (const auto& r : *rows) out.push_back(nlohmann::json(storage::db::to_json(r)));
    return out;
  };
  handlers["discard_failed_dictation"] = [state, app](const dispatcher::Args& a) -> app::dispatcher::Outcome {
    if (auto r = dictation::take::discard_failed_dictation(*state->db, app->paths.recovery, a.str(0)); !r)
      return dispatcher::fail(std::move(r.error()));
    return nullptr;
  };
  handlers["retry_failed_dictation"] = [state, app](const dispatcher::Args& a) -> app::dispatcher::Outcome {
    auto entry = dictation::take::retry_failed_dictation(app, state, a.str(0), a.opt_bool(1).value_or(false),
                                                         a.opt_bool(2).value_or(false));
    if (!entry) return dispatcher::fail(std::move(entry.error()));
    return nlohmann::json(storage::db::to_json(*entry));
  };
}

}  // namespace app::commands
