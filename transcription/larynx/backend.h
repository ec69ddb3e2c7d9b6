#pragma once
// Which compute backend a model is bound to, and the engine's one-time backend set-up.
#include <cstdint>
#include <expected>

#include "transcription/larynx/error.h"

namespace transcription::larynx::backend {

enum class BackendRequest { Auto, Cpu, CpuAccel, Metal, Vulkan, Cuda };

// The engine's request code for `request`.
std::int32_t request_code(BackendRequest request);

// The engine's process-wide backend initialisation.
std::expected<void, Error> init_backends_default();

}  // namespace transcription::larynx::backend
