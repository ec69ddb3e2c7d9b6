#pragma once
// A family's load entry: a new model filled by the family's load steps and handed out
// only once they all succeeded; a failed load frees what it had built. Also the step
// that opens the family's weights and places them on the backends.
#include <memory>
#include <utility>

#include "engine/core/backends.h"
#include "engine/core/family_model.h"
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
// Reopens the model file for its tensors into the model's weight context (the model owns
// it from then on), has `build(ctx)` look the family's weights up there, and places them
// on the backends of the model's plan (place_weights). 4 when the file's tensors cannot
// be opened, else the first failing step's status.
template <class Build>
transcribe_status load_weights(const Loader& loader, const transcribe_model_load_params* params, const char* family,
                               GgmlModel& model, Build&& build) {
  WeightFile file;
  if (open_weights(loader.path.c_str(), family, file) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF;
  model.weights_ctx = std::exchange(file.ctx, nullptr);
  if (auto s = build(model.weights_ctx)) return s;
  return place_weights(loader, file.gguf, params, family, model, model.plan, model.weights_ctx, model.weights_buffer);
}
}  // namespace load_common

}  // namespace transcribe
