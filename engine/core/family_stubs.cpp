// Records of the model families whose code has not landed yet. Each answers its
// operations with "not implemented" and says so in the log, so a model of such a
// family is recognised (not "unsupported architecture") but cannot be used yet.
// When a family lands, its record moves to engine/families/<family>/ and its line
// here is deleted (a duplicate definition fails the link, so none can be missed).
#include "engine/core/log.h"
#include "engine/core/registry.h"

namespace transcribe {
namespace {

template <const char* Name>
struct NotBuilt {
  static transcribe_status say() {
    return log_error(TRANSCRIBE_ERR_NOT_IMPLEMENTED, "%s: not built yet", Name);
  }
  static transcribe_status load(Loader&, const transcribe_model_load_params*, transcribe_model**) { return say(); }
  static transcribe_status init_context(transcribe_model*, const transcribe_session_params*, transcribe_session**) {
    return say();
  }
  static transcribe_status run(transcribe_session*, const float*, int, const transcribe_run_params*) { return say(); }
  static constexpr Arch record() {
    return Arch{Name, &load, &init_context, &run, nullptr, nullptr, nullptr,
                nullptr, nullptr, nullptr, nullptr, nullptr};
  }
};

}  // namespace

}  // namespace transcribe
