#include "app/commands/commands_core.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "app/activation.h"
#include "app/background.h"
#include "app/teardown.h"
#include "base/logging.h"
#include "polish/polish_pool.h"
#include "transcription/languages.h"
#include "transcription/transcription.h"

namespace app::commands {

std::int32_t hitbox_cell_value(double points) {
  if (std::isnan(points)) return 0;
  const double r = std::round(points);  // halves away from zero
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

std::string relaunch_in_place() {
  base::logging::info("murmel::lifecycle", "relaunching");
  return fmt::format("could not restart Murmel: {}", app::exec_self());
}

dispatcher::Handlers core_handlers(CoreContext context) {
  using dispatcher::Args;
  using dispatcher::Outcome;
  auto ctx = std::make_shared<CoreContext>(std::move(context));
  dispatcher::Handlers h;

  h["get_settings"] = [ctx](const Args&) -> Outcome { return base::encode_settings_value(ctx->state->settings.get()); };

  h["save_settings"] = [ctx](const Args& a) -> Outcome {
    auto r = settings_changes::save_settings(*ctx->state, a.settings(0), ctx->settings);
    if (!r) return std::unexpected(r.error().to_json());
    return nullptr;
  };

  h["set_hold_key"] = [ctx](const Args& a) -> Outcome {
    auto next = settings_changes::with_pressed_hold_key(ctx->state->settings.get(), a.str(0), a.str(1), a.boolean(2));
    if (!next) return std::unexpected(dispatcher::CommandError::refused(next.error()).to_json());
    if (auto r = settings_changes::save_settings(*ctx->state, *next, ctx->settings); !r)
      return std::unexpected(r.error().to_json());
    return base::encode_settings_value(ctx->state->settings.get());
  };

  h["set_dictation_languages"] = [ctx](const Args& a) -> Outcome {
    auto r = settings_changes::set_dictation_languages(*ctx->state, a.str(0), a.list(1), a.boolean(2), ctx->settings);
    if (!r) return dispatcher::fail(r.error());
    return base::encode_settings_value(*r);
  };

  h["relaunch_app"] = [ctx](const Args&) -> Outcome {
    if (!ctx->relaunch) return dispatcher::fail("restarting is not available in this build");
    return dispatcher::fail(ctx->relaunch());  // only reached when the restart failed
  };

  h["pill_set_hitbox"] = [](const Args& a) -> Outcome {
    ui::float_pill::HIT_X.store(hitbox_cell_value(a.number(0)));
    ui::float_pill::HIT_Y.store(hitbox_cell_value(a.number(1)));
    ui::float_pill::HIT_W.store(hitbox_cell_value(a.number(2)));
    ui::float_pill::HIT_H.store(hitbox_cell_value(a.number(3)));
    return nullptr;
  };

  h["claim_hide_hint"] = [ctx](const Args&) -> Outcome { return lifecycle::HIDE_HINT.claim(ctx->data_root); };

  h["engine_status"] = [ctx](const Args&) -> Outcome {
    if (!ctx->state->transcription) return dispatcher::fail("the transcription service is not running");
    auto status = ctx->state->transcription->status([] { return polish::sidecar_status().to_json(); });
    return nlohmann::json(status.to_json());
  };

  h["language_options"] = [ctx](const Args&) -> Outcome {
    if (!ctx->state->transcription) return dispatcher::fail("the transcription service is not running");
    try {
      const base::AppSettings settings = ctx->state->settings.get();
      const auto prefs = transcription::languages::LanguagePrefs::from_settings(
          settings.language, settings.language_set, settings.language_auto);
      std::optional<transcription::ModelRef> ready;
      if (auto model = app::native_model_ready(settings.native_model)) ready = {{model->id, model->path}};
      auto options = transcription::languages::probe_language_options(*ctx->state->transcription, prefs, ready);
      if (!options) return dispatcher::fail(options.error());
      return nlohmann::json(transcription::languages::to_json(*options));
    } catch (const std::exception& e) {
      return dispatcher::fail(fmt::format("language probe failed: {}", e.what()));
    }
  };

  h["show_main"] = [ctx](const Args&) -> Outcome {
    if (ctx->shell) lifecycle::present_main_window(*ctx->shell, lifecycle::TrayOpen{});
    return nullptr;
  };
  return h;
}

}  // namespace app::commands
