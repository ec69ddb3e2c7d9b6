#pragma once
// The exception fence of the engine's entry points: no exception may cross the C
// interface, so every fallible body runs inside guarded() and a throw becomes a status.
#include <exception>
#include <new>
#include <utility>

#include "engine/core/log.h"

namespace transcribe {

// Runs f (which returns a transcribe_status). Out-of-memory becomes 7, any other
// exception 8, each logged at error level with `where` (the entry point's name) first.
template <class F>
transcribe_status guarded(const char* where, F&& f) noexcept {
  try {
    return std::forward<F>(f)();
  } catch (const std::bad_alloc&) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: out of memory", where);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  } catch (const std::exception& e) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: caught backend exception: %s", where, e.what());
    return TRANSCRIBE_ERR_BACKEND;
  } catch (...) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: caught unknown backend exception", where);
    return TRANSCRIBE_ERR_BACKEND;
  }
}

}  // namespace transcribe
