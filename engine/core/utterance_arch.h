#pragma once
// The registry record of an audio-LM family that transcribes whole utterances, one at a
// time or as a batch, and streams nothing.
#include "engine/core/audio_lm.h"
#include "engine/core/causal_lm.h"
#include "engine/core/registry.h"

namespace transcribe::audio_lm {

// The record named Setup.family whose load and init_context are Entries<Model, Session,
// LoadInto, Setup, A>'s, with the family's run and run_batch; no streaming, extension or
// run-validation slot. A is the record being made: init_context refuses a model of any
// other record.
template <class Model, class Session, auto LoadInto, const causal_lm::SessionSetup& Setup, const Arch& A>
constexpr Arch utterance_arch(decltype(Arch::run) run, decltype(Arch::run_batch) run_batch) {
  using E = Entries<Model, Session, LoadInto, Setup, A>;
  return {Setup.family, &E::load, &E::init_context, run,     run_batch, nullptr,
          nullptr,      nullptr,  nullptr,          nullptr, nullptr,   nullptr};
}

}  // namespace transcribe::audio_lm
