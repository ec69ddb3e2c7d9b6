#pragma once
// Several utterances in one call of the moonshine family. On GPU-kind backends they are
// encoded one by one and decoded in lockstep over one batched step graph; elsewhere the
// single run handles them in turn. The record's run_batch slot is run_batch() (model.h).
#include <cstdint>
#include <vector>

#include "ggml.h"

namespace transcribe::moonshine {

// One row of t_max entries per utterance: 0 for its first min(t_max, frames) frames
// (one frame for an inactive utterance, so its row never attends to nothing), -inf for
// the rest.
std::vector<ggml_fp16_t> cross_mask_rows(const std::vector<int32_t>& frames, const std::vector<uint8_t>& active,
                                         int32_t t_max);

}  // namespace transcribe::moonshine
