#pragma once
// Several independent clips on one session: encoded together, their prompts filled
// together and decoded in lock-step, one position per step (flash attention only), or
// one single-clip run after another. One result per clip lands in the session's batch
// results, in input order.
#include <cstdint>
#include <vector>

#include "engine/families/voxtral_realtime/graphs.h"
#include "engine/families/voxtral_realtime/model.h"

namespace transcribe::voxtral_realtime {

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* lengths, int n,
                            const transcribe_run_params* p);

// Rows of the batched decoder cache for a widest clip of `widest` audio tokens: a power
// of two from 1024 above it, at most the model's position cap.
int32_t batched_cache_rows(int32_t widest, int32_t dec_max_position);

}  // namespace transcribe::voxtral_realtime
