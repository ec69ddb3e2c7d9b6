#include "transcription/larynx/backend.h"

namespace transcription::larynx::backend {

std::int32_t request_code(BackendRequest request) {
  switch (request) {
    case BackendRequest::Auto: return TRANSCRIBE_BACKEND_AUTO;
    case BackendRequest::Cpu: return TRANSCRIBE_BACKEND_CPU;
    case BackendRequest::CpuAccel: return TRANSCRIBE_BACKEND_CPU_ACCEL;
    case BackendRequest::Metal: return TRANSCRIBE_BACKEND_METAL;
    case BackendRequest::Vulkan: return TRANSCRIBE_BACKEND_VULKAN;
    case BackendRequest::Cuda: return TRANSCRIBE_BACKEND_CUDA;
  }
  return TRANSCRIBE_BACKEND_AUTO;
}

std::expected<void, Error> init_backends_default() {
  if (const auto status = transcribe_init_backends_default(); status != TRANSCRIBE_OK)
    return std::unexpected(error_for_status(status, "init_backends_default"));
  return {};
}

}  // namespace transcription::larynx::backend
