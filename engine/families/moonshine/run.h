#pragma once
// One utterance through the moonshine family: encode, project the cross-attention cache,
// decode greedily, publish one segment. The record's run slot is run() (model.h); the
// helpers here are shared with the batched run.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/families/moonshine/model.h"

namespace transcribe::moonshine {

// Key length of the single-run step graph: 64 doubled until it covers the position
// cap, then limited to the cache.
int32_t step_n_kv(int32_t max_position_embeddings, int32_t cache_n_ctx);
// Key length of the batched step graph: 64 doubled until it covers the position cap.
int32_t batch_n_kv(int32_t max_position_embeddings);

// The published text of a token list: the tokenizer's text with one leading space dropped.
std::string transcript_text(const MoonshineModel& m, const std::vector<int32_t>& tokens);

// Encodes n samples on the session's scheduler into `out` (d × T_enc floats, frame after
// frame); adds the compute time to *compute_us when given. Statuses as the run's; the
// batched run's encoder phase logs under its own name and writes no dumps.
transcribe_status encode(MoonshineSession& s, const float* samples, int n, std::vector<float>& out, int32_t& t_enc,
                         int64_t* compute_us, bool batch);

ggml_type kv_type_of(const MoonshineSession& s);

}  // namespace transcribe::moonshine
