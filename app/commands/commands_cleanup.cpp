#include "app/commands/commands_cleanup.h"

#include "dictation/formatting_options.h"

namespace commands {

void add_cleanup_handlers(dispatcher::Handlers& handlers) {
  handlers["formatting_options"] = [](const dispatcher::Args&) -> dispatcher::Outcome {
    return nlohmann::json(formatting_options::to_json(formatting_options::formatting_options()));
  };
}

}  // namespace commands
