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
// Decodes every accepted clip one token per step until each has met end-of-stream or
// its last audio embedding; finished clips ride along with stale inputs. Advances
// last_token, pos and generated in place.
transcribe_status run_batch_step_loop(Session& s, const StepBuildBatched& g, int32_t n_batch, int32_t n_kv,
                                      int32_t eos, int32_t dec_hidden, const std::vector<std::vector<float>>& audio,
                                      const std::vector<int32_t>& n_tok, const std::vector<uint8_t>& ok,
                                      std::vector<int32_t>& last_token, std::vector<int32_t>& pos,
                                      std::vector<std::vector<int32_t>>& generated);

// Rows of the batched decoder cache for a widest clip of `widest` audio tokens: a power
// of two from 1024 above it, at most the model's position cap.
int32_t batched_cache_rows(int32_t widest, int32_t dec_max_position);

}  // namespace transcribe::voxtral_realtime
