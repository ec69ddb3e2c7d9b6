#pragma once
// A family's load entry: a new model filled by the family's load steps and handed out
// only once they all succeeded; a failed load frees what it had built.
#include <memory>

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

}  // namespace transcribe
