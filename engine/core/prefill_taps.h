#pragma once
// The prompt pass's taps written to the tensor dumps, for the families whose decoder
// fills the shared prompt record.
#include <array>
#include <cstdint>

#include "engine/core/audio_lm.h"

namespace transcribe::audio_lm {

// Dumps the token embedding, the stream with the audio rows added, the outputs of the
// first, middle and last layers ("dec.block.<l>.out") and the stream before the head,
// in that order, each at its stage in `stages`; a tap that is not set is skipped.
void dump_prefill_taps(const PrefillGraph& pf, int32_t n_layers, const std::array<const char*, 6>& stages);

}  // namespace transcribe::audio_lm
