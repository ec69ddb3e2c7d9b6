#pragma once
// The canary batch run: features of all utterances in parallel, encoders one after the
// other, then one lockstep greedy decoder over a shared prompt. One result record per
// utterance goes to the session's batch list.
#include <cstdint>
#include <vector>

#include "engine/core/seq2seq.h"
#include "engine/families/canary/model.h"

namespace transcribe::canary {

// Cache positions of a batch: the smallest 1024 × 2^k holding the prompt and the
// generation cap, within the session's request and max_position.
int32_t batch_kv_capacity(int32_t prompt_len, int32_t session_n_ctx, int32_t max_position);
// The largest of 64, 32, 16, 8, 4, 2 that does not exceed kv_cap (kv_cap itself below 2).
int32_t batch_kv_step(int32_t kv_cap);
using seq2seq::cross_mask_rows;

}  // namespace transcribe::canary
