#include "app/commands/commands_cleanup.h"

#include "dictation/formatting_options.h"

namespace app::commands {

void add_cleanup_handlers(app::dispatcher::Handlers& handlers) {
  handlers["formatting_options"] = [](const app::dispatcher::Args&) -> app::dispatcher::Outcome {
    return nlohmann::json(dictation::formatting_options::to_json(dictation::formatting_options::formatting_options()));
  };
}

}  // namespace app::commands
