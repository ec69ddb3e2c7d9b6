#pragma once
// Several utterances in one call: features in parallel, one padded encoder pass over
// all of them, then each decoded on its own into an entry of the session's batch list.
#include <cstdint>
#include <vector>

#include "engine/families/parakeet/model.h"
#include "transcribe.h"

namespace transcribe::parakeet {

// The record's batch slot. 0 once every utterance was attempted (each entry holds its
// own status); 1 bad arguments, 4 the batched encoder failed, 10 a language the prompt
// dictionary lacks, 13 aborted (entries so far stay). When an utterance cannot give
// features the batch runs utterance by utterance through the one-shot run instead.
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* lengths, int n,
                            const transcribe_run_params* p);

// Valid frames of an utterance of `mel_frames` frames after `stage` halvings
// (stage 3: encoder frames), at most `width`.
int32_t valid_frames_after_stages(int32_t mel_frames, int stage, int32_t width);

}  // namespace transcribe::parakeet
