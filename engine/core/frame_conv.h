#pragma once
// A depth-wise convolution over frames (one kernel row per channel, stride 1): a
// conformer layer's convolution module. ggml's direct depth-wise kernel takes one output
// at a time, testing each tap's bounds; this one computes sixteen frames of a channel a
// step, one fused multiply-add per tap, in the taps' order.
//
// It covers a CPU with AVX-512 (or AVX2 and FMA, eight frames a step) and F32 tensors in
// host memory; anything else takes ggml's own depth-wise operation.

#include <cstdint>

struct ggml_context;
struct ggml_tensor;

namespace transcribe::frame_conv {

// x [T, C, B] F32 and kernel [K, 1, 1, C] F32, zero padding of `padding` frames on each
// side: [T + 2 padding - K + 1, C, B]. ggml_conv_2d_dw_direct's result at stride 1.
ggml_tensor* depthwise(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int padding);

// Whether depthwise() takes our kernel for these tensors on this machine.
bool takes(const ggml_tensor* kernel, const ggml_tensor* x, int padding);

}  // namespace transcribe::frame_conv
