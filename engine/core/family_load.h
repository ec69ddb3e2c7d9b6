#pragma once
// A family's load entry: a new model filled by the family's load steps and handed out
// only once they all succeeded; a failed load frees what it had built. Also the step
// that opens the family's weights and places them on the backends.
#include <memory>
#include <utility>

#include "engine/core/backends.h"
#include "engine/core/model_loader.h"
#include "transcribe.h"

namespace transcribe {

template <class Model>
transcribe_status load_model(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out,
                             transcribe_status (*steps)(Model&, Loader&, const transcribe_model_load_params*)) {
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto m = std::make_unique<Model>();
  if (auto s = steps(*m, loader, params)) return s;
  *out = m.release();
  return TRANSCRIBE_OK;
}

namespace load_common {
// Reopens the model file for its tensors into `weight_ctx` (the model owns it from then
// on), has `build(weight_ctx)` look the family's weights up there, and places them on
// the backends (place_weights). 4 when the file's tensors cannot be opened, else the
// first failing step's status.
template <class Build>
transcribe_status load_weights(const Loader& loader, const transcribe_model_load_params* params, const char* family,
                               transcribe_model& model, BackendPlan& plan, ggml_context*& weight_ctx,
                               ggml_backend_buffer_t& buffer, Build&& build) {
  WeightFile file;
  if (open_weights(loader.path.c_str(), family, file) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF;
  weight_ctx = std::exchange(file.ctx, nullptr);
  if (auto s = build(weight_ctx)) return s;
  return place_weights(loader, file.gguf, params, family, model, plan, weight_ctx, buffer);
}
}  // namespace load_common

}  // namespace transcribe
