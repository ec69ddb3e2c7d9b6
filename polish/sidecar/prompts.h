#pragma once
// The instructions the sidecar gives the model for each kind of request.
#include <optional>

#include "polish/polish_protocol.h"
#include "polish/sidecar/engine.h"

namespace polish::polish_sidecar {

// The system and user messages of a request; none for an unknown kind.
std::optional<Prompt> prompt_for(const polish_protocol::PolishRequest& request);

}  // namespace polish::polish_sidecar
