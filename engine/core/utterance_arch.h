#pragma once
// The registry record of a family that transcribes whole utterances, one at a time or as
// a batch, and streams nothing.
#include "engine/core/registry.h"

namespace transcribe {

// The record `name` whose load and init_context are Entry's (audio_lm::Entries or
// FamilyEntries), with the family's run and run_batch (null without a batch path); no
// streaming, extension or run-validation slot.
template <class Entry>
constexpr Arch utterance_arch(const char* name, decltype(Arch::run) run, decltype(Arch::run_batch) run_batch) {
  return {name,    &Entry::load, &Entry::init_context, run,     run_batch, nullptr,
          nullptr, nullptr,      nullptr,              nullptr, nullptr,   nullptr};
}

}  // namespace transcribe
