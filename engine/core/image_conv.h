#pragma once
// The subsampling's first convolution: one input channel (mel bins by frames) into many,
// with its bias. Through ggml it is an im2col of the image, its taps padded to 16, a
// product over 16 values that writes every output channel's plane at a fraction of the
// cores' rate, a copy to turn the result and a pass to add the bias. Here each thread
// takes an even share of the output rows: for a row it gathers the taps' input values
// once (zeros outside the image), then every output channel's row is eight outputs at a
// time, one fused multiply-add per tap in the taps' order, plus the bias.
//
// It covers a CPU with AVX2 and FMA and F32 tensors in host memory; anything else takes
// ggml's operations.

struct ggml_context;
struct ggml_tensor;

namespace transcribe::image_conv {

// Whether one_channel() takes these operands: kernel [KW, KH, 1, C] and bias [C] F32,
// input [W, H, 1, N] F32, at least one output pixel.
bool takes(const ggml_tensor* kernel, const ggml_tensor* bias, const ggml_tensor* input, int s0, int s1, int p0,
           int p1);

// [W', H', C, N] with W' = (W + 2 p0 - KW) / s0 + 1 and H' likewise: the convolution at
// strides s0, s1 and zero padding p0, p1, plus the bias of each output channel, and with
// `relu` the ReLU after it (ggml's: negatives, zeros and NaNs become 0).
ggml_tensor* one_channel(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* bias, ggml_tensor* input, int s0, int s1,
                         int p0, int p1, bool relu = false);

}  // namespace transcribe::image_conv
