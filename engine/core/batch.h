#pragma once
// Shared routines of the families' batch paths: a small parallel loop, padding of
// per-utterance features into one batch, and the padding masks.
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "ggml.h"

namespace transcribe {

// Calls fn(i) for i in [0, n) on min(n, n_threads) threads, the calling thread
// included (n_threads <= 0: the hardware thread count). Each thread takes the next index
// from a shared counter; all are joined before returning. True when every call
// returned true; n <= 0 makes no call and returns true.
bool parallel_for_all(int n, int n_threads, const std::function<bool(int)>& fn);

// out = count × C × T zeros; utterance i's channel-major matrix (C rows of frames[i]
// frames) is copied row by row into rows of T frames starting at i × C × T. Frames
// beyond T are dropped.
void pack_pad_channel_major(std::vector<float>& out, std::span<const std::vector<float>> feats,
                            std::span<const int> frames, int channels, int t_pad);

// count × T matrix uploaded to an F32 tensor: 0 for frames below each utterance's
// count, -inf beyond. A null tensor is ignored.
void fill_keypad_mask(ggml_tensor* mask, std::span<const int> frames, int t_pad, int count);

// The same layout with 1 for valid frames and 0 beyond.
void fill_valid_frame_mask(ggml_tensor* mask, std::span<const int> frames, int t_pad, int count);

}  // namespace transcribe
