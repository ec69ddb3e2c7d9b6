#pragma once
// The one error type of the engine binding. Every engine status that is not success
// becomes one of these; an aborted or truncated run keeps what it decoded.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "transcription/larynx/result.h"

namespace transcription::larynx {

enum class ErrorKind {
  InvalidArgument,  // status 1 and 9; a run longer than the engine takes
  NotImplemented,   // 2
  ModelNotFound,    // 3
  ModelLoad,        // 4, 5, 6
  OutOfMemory,      // 7
  Backend,          // 8
  Unsupported,      // 10, 11, 12, 15, 16
  AbiMismatch,      // 14
  InputTooLong,     // 17
  Aborted,          // 13
  Truncated,        // 18
  VersionMismatch,  // the loaded engine is not the one these bindings speak to
  Nul,              // a text argument holds a NUL byte
  Busy,             // a stream is active on the model
  Other,            // 0 and unknown codes
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;
  // Aborted and Truncated: what the run decoded before it stopped, when known.
  std::shared_ptr<const Transcript> partial;
  // Nul: where the NUL byte sits in which text.
  std::size_t nul_position = 0;
  std::string nul_bytes;

  // "{kind's prefix}{message}", e.g. "model file not found: load /m.gguf: file not found (status 3)".
  std::string display() const;
};

// The kind an engine status code stands for.
ErrorKind kind_for_status(std::int32_t status);
// "{context}: {status text} (status {code})", or without the context when it is empty.
Error error_for_status(std::int32_t status, std::string_view context);
// The error for a text argument that cannot cross the C interface.
Error nul_error(std::string_view bytes, std::size_t position);
// The position of the first NUL byte of `bytes`, as a Nul error; nothing when there is none.
std::optional<Error> check_no_nul(std::string_view bytes);

}  // namespace transcription::larynx
