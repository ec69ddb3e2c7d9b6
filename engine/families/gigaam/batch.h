#pragma once
// Frame bookkeeping of the gigaam batched run (the run itself is the record's run_batch
// slot, model.h).
#include <vector>

namespace transcribe::gigaam {

// Per utterance of n mel frames in a batch padded to t_out encoder frames: the frames
// valid after the first and the second subsampling stage, and the encoder frames that
// are decoded (the second-stage count, at most t_out).
struct BatchFrames {
  std::vector<int> stage1;
  std::vector<int> stage2;
  std::vector<int> valid;
};
BatchFrames batch_frames(const std::vector<int>& mel_frames, int t_out);

}  // namespace transcribe::gigaam
