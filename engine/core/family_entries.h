#pragma once
// A ggml family's load and init_context slots, written once: the load runs the family's
// steps on a new model (load_model), the init opens a session over a model of the family
// (open_session) and lets the family's setup, when it has one, set its own defaults or
// refuse; and the record of a family that does not stream. The audio-LM families have
// their own, audio_lm::Entries.
#include <type_traits>

#include "engine/core/family_load.h"
#include "engine/core/family_model.h"
#include "engine/core/registry.h"
#include "engine/core/utterance_arch.h"
#include "transcribe.h"

namespace transcribe {

// LoadInto: transcribe_status (Model&, Loader&, const transcribe_model_load_params*).
// Setup, when not null: transcribe_status (Session&, const Model&, const
// transcribe_session_params*), given the caller's parameters as they came.
template <class Model, class Session, auto LoadInto, const Arch& A, auto Setup = nullptr>
struct FamilyEntries {
  static transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out) {
    return load_model<Model>(loader, params, out, LoadInto);
  }
  static transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                                        transcribe_session** out) {
    if constexpr (std::is_null_pointer_v<decltype(Setup)>) {
      return open_session<Session>(model, A, params, out);
    } else {
      return open_session<Session, Model>(model, A, params, out,
                                          [params](Session& s, const Model& m) { return Setup(s, m, params); });
    }
  }
  // The record of a family that transcribes whole utterances and does not stream.
  static constexpr Arch offline_record(const char* name, decltype(Arch::run) run, decltype(Arch::run_batch) run_batch) {
    return utterance_arch<FamilyEntries>(name, run, run_batch);
  }
};

}  // namespace transcribe
