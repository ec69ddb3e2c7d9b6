#pragma once
// The registry record of an audio-LM family that transcribes whole utterances: its load
// and session entries (audio_lm::Entries), its run and its batch, and no streaming.
#include "engine/core/audio_lm.h"
#include "engine/core/utterance_arch.h"

namespace transcribe::audio_lm {

// The record named as Setup names the family, whose model LoadInto loads and whose
// sessions Setup describes; A is the record itself.
template <class Model, class Session, auto LoadInto, const causal_lm::SessionSetup& Setup, const Arch& A>
constexpr Arch utterance_entries(decltype(Arch::run) run, decltype(Arch::run_batch) run_batch) {
  return utterance_arch<Entries<Model, Session, LoadInto, Setup, A>>(Setup.family, run, run_batch);
}

}  // namespace transcribe::audio_lm
