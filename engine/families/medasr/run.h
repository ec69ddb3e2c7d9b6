#pragma once
// Single and batched runs of the medasr family and the host-side greedy CTC decoding.
#include <cstdint>
#include <vector>

#include "engine/families/medasr/graphs.h"
#include "engine/families/medasr/model.h"

namespace transcribe::medasr {

// Fills the graph's inputs: the frame-major mel rows, the positions and every layer's
// folded batch norm.
void set_inputs(const MedAsrModel& m, const EncoderBuild& e, const std::vector<float>& mel);

// Greedy CTC over t_enc rows of vocab logits: a class is emitted when it is not the
// blank, differs from the previous frame's class and is not one of the ids 1, 2, 3;
// `frames` gets each emitted id's frame.
void decode_ctc_greedy(const float* logits, int vocab, int t_enc, int32_t blank_id, std::vector<int32_t>& ids,
                       std::vector<int32_t>& frames);

transcribe_status run(transcribe_session* session, const float* samples, int n, const transcribe_run_params* p);
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* lengths, int count,
                            const transcribe_run_params* p);

}  // namespace transcribe::medasr
