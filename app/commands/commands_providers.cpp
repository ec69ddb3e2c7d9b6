#include "app/commands/commands_providers.h"

#include "base/logging.h"

namespace app::commands {

namespace {

constexpr std::string_view kTarget = "murmel::model_providers";

nlohmann::json plain(const nlohmann::ordered_json& j) { return nlohmann::json::parse(j.dump()); }

}  // namespace

void add_provider_handlers(dispatcher::Handlers& h, ProvidersContext context) {
  auto c = std::make_shared<ProvidersContext>(std::move(context));
  h["list_model_providers"] = [c](const dispatcher::Args&) -> app::dispatcher::Outcome {
    return plain(polish::model_providers::list_view(*c->db, *c->secrets));
  };
  h["delete_model_provider"] = [c](const dispatcher::Args& a) -> app::dispatcher::Outcome {
    const auto id = a.str(0);
    if (auto r = polish::model_providers::delete_provider(*c->db, *c->secrets, id); !r) {
      base::logging::error(kTarget, "model_providers delete failed id={} reason={}", id, r.error().code());
      return dispatcher::fail(r.error().plain());
    }
    c->cache->forget(id);
    return plain(polish::model_providers::list_view(*c->db, *c->secrets));
  };
  h["set_model_provider_choice"] = [c](const dispatcher::Args& a) -> app::dispatcher::Outcome {
    const auto task_text = a.str(0);
    const auto task = polish::model_providers::task_from_text(task_text).value_or(polish::model_providers::Task::Notes);
    if (auto r = polish::model_providers::set_task_provider(*c->db, task, a.str(1)); !r) {
      base::logging::error(kTarget, "model_providers pick failed task={} reason={}", task_text, r.error().code());
      return dispatcher::fail(r.error().plain());
    }
    return plain(polish::model_providers::list_view(*c->db, *c->secrets));
  };
  // The dispatcher already runs this one on the blocking pool. A test whose worker dies
  // (a provider or its maker that throws) answers with one plain sentence, not the
  // internal text of whatever failed.
  h["test_model_provider"] = [c](const dispatcher::Args& a) -> app::dispatcher::Outcome {
    const auto id = a.str(0);
    try {
      const auto polish_model = c->polish_model ? c->polish_model() : std::string();
      auto r = polish::model_providers::run_test(*c->db, *c->secrets, *c->cache, id, polish_model, c->maker, c->send);
      if (!r) {
        base::logging::error(kTarget, "model_providers test refused id={} reason={}", id, r.error().code());
        return dispatcher::fail(r.error().plain());
      }
      return plain(polish::model_providers::to_json(*r));
    } catch (const std::exception& e) {
      base::logging::error(kTarget, "model_providers test join failed error={}", e.what());
    } catch (...) {
      base::logging::error(kTarget, "model_providers test join failed error={}", "unknown failure");
    }
    return dispatcher::fail("Test connection stopped unexpectedly.");
  };
}

}  // namespace app::commands
