#include "engine/core/graph_args.h"

#include "engine/core/log.h"

namespace transcribe {

bool graph_args_ok(const ggml_context* ctx, const char* who, const char* length_name, int n) {
  if (ctx != nullptr && n > 0) return true;
  log_msg(TRANSCRIBE_LOG_ERROR, "%s: invalid arg (ctx=%p, %s=%d)", who, static_cast<const void*>(ctx), length_name, n);
  return false;
}

}  // namespace transcribe
