#include "transcription/larynx/error.h"

#include <fmt/format.h>

namespace transcription::larynx {

std::string Error::display() const {
  std::string_view prefix;
  switch (kind) {
    case ErrorKind::InvalidArgument: prefix = "invalid argument: "; break;
    case ErrorKind::NotImplemented: prefix = "not implemented by this model: "; break;
    case ErrorKind::ModelNotFound: prefix = "model file not found: "; break;
    case ErrorKind::ModelLoad: prefix = "model load failed: "; break;
    case ErrorKind::OutOfMemory: prefix = "out of memory: "; break;
    case ErrorKind::Backend: prefix = "backend error: "; break;
    case ErrorKind::Unsupported: prefix = "unsupported request: "; break;
    case ErrorKind::AbiMismatch: prefix = "ABI struct-size mismatch: "; break;
    case ErrorKind::InputTooLong: prefix = "input too long: "; break;
    case ErrorKind::Aborted: prefix = "operation aborted: "; break;
    case ErrorKind::Truncated: prefix = "output truncated before end-of-stream: "; break;
    case ErrorKind::VersionMismatch: prefix = "native library version mismatch: "; break;
    case ErrorKind::Nul: prefix = "string contains an interior NUL byte: "; break;
    case ErrorKind::Busy: prefix = "model busy: "; break;
    case ErrorKind::Other: break;
  }
  return fmt::format("{}{}", prefix, message);
}

ErrorKind kind_for_status(std::int32_t status) {
  switch (status) {
    case TRANSCRIBE_ERR_INVALID_ARGUMENT:
    case TRANSCRIBE_ERR_SAMPLE_RATE: return ErrorKind::InvalidArgument;
    case TRANSCRIBE_ERR_NOT_IMPLEMENTED: return ErrorKind::NotImplemented;
    case TRANSCRIBE_ERR_FILE_NOT_FOUND: return ErrorKind::ModelNotFound;
    case TRANSCRIBE_ERR_GGUF:
    case TRANSCRIBE_ERR_UNSUPPORTED_ARCH:
    case TRANSCRIBE_ERR_UNSUPPORTED_VARIANT: return ErrorKind::ModelLoad;
    case TRANSCRIBE_ERR_OUT_OF_MEMORY: return ErrorKind::OutOfMemory;
    case TRANSCRIBE_ERR_BACKEND: return ErrorKind::Backend;
    case TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE:
    case TRANSCRIBE_ERR_UNSUPPORTED_TASK:
    case TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS:
    case TRANSCRIBE_ERR_PNC_UNSUPPORTED:
    case TRANSCRIBE_ERR_ITN_UNSUPPORTED: return ErrorKind::Unsupported;
    case TRANSCRIBE_ERR_ABORTED: return ErrorKind::Aborted;
    case TRANSCRIBE_ERR_STRUCT_SIZE: return ErrorKind::AbiMismatch;
    case TRANSCRIBE_ERR_AUDIO_TOO_LONG: return ErrorKind::InputTooLong;
    case TRANSCRIBE_ERR_OUTPUT_TRUNCATED: return ErrorKind::Truncated;
    default: return ErrorKind::Other;
  }
}

Error error_for_status(std::int32_t status, std::string_view context) {
  const char* raw = transcribe_status_string(status);
  const std::string text = raw ? owned_str(raw) : fmt::format("status {}", status);
  Error e;
  e.kind = kind_for_status(status);
  e.message = context.empty() ? fmt::format("{} (status {})", text, status)
                              : fmt::format("{}: {} (status {})", context, text, status);
  return e;
}

Error nul_error(std::string_view bytes, std::size_t position) {
  Error e;
  e.kind = ErrorKind::Nul;
  e.message = fmt::format("NUL byte at position {} of a {}-byte text", position, bytes.size());
  e.nul_position = position;
  e.nul_bytes = std::string(bytes);
  return e;
}

std::optional<Error> check_no_nul(std::string_view bytes) {
  if (auto at = bytes.find('\0'); at != std::string_view::npos) return nul_error(bytes, at);
  return std::nullopt;
}

}  // namespace transcription::larynx
