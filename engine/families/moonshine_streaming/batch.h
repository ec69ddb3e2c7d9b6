#pragma once
// Several clips in one call of the moonshine_streaming family. On GPU-kind backends the
// clips are encoded one by one and decoded in lockstep over one batched step graph whose
// self-attention window grows as the positions do; elsewhere the offline run handles
// them in turn. The record's run_batch slot is run_batch() (model.h).
#include <cstdint>

namespace transcribe::moonshine_streaming {

// Positions per sequence of the batched cache: the position table, at most 2048.
int32_t batch_cap(int32_t max_position_embeddings);
// The first self-attention window: the largest power of two not above min(64, cap).
int32_t first_window(int32_t cap);
// The window for step index i: w doubled until it exceeds i, at most cap (the growth of
// the shared lockstep loop, run_batched_encdec_step_loop, which the batch decodes with).
int32_t grown_window(int32_t w, int32_t i, int32_t cap);

}  // namespace transcribe::moonshine_streaming
