#include "app/commands/commands_cleanup.h"

#include "dictation/formatting_options.h"

namespace app::commands {

void add_cleanup_handlers(dispatcher::Handlers& handlers) {
  handlers["formatting_options"] = [](const dispatcher::Args&) -> app::dispatcher::Outcome {
    return nlohmann::json(dictation::formatting_options::to_json(dictation::formatting_options::formatting_options()));
  };
}

}  // namespace app::commands
