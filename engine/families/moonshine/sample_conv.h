#pragma once
// The encoder's first convolution (one input channel, straight over the samples) with
// the floats of ggml's CPU path bit for bit: im2col and a product whose inner size, the
// kernel's taps (127 in the published models), is no whole number of 16-float steps, so
// ggml takes one dot product per output frame and channel. Each lane of our kernel runs
// one output frame through that dot product's compiled sequence (its one 64-float SIMD
// step of fused products with zero, its sum of four vectors and of sixteen lanes, then
// the tail's products rounded alone and added in order, and its last few fused), sixteen
// frames at a time. The jfk transcript's commas move with a last-bit change here.
//
// It covers what it was checked against: AVX-512 and ggml's CPU backend built for it, or
// AVX2 and ggml built for that alone (eight frames a time, in that build's order: 32-float
// steps of four sums, its tail's 8- and 4-float blocks rounded alone), F32
// samples and a kernel in host memory, taps under 128, output channels in whole 16s,
// and a small convolution computed both ways at first use of each tap count agreeing
// bit for bit. Anything else takes ggml's own operations.
#include <cstdint>

struct ggml_context;
struct ggml_tensor;

namespace transcribe::moonshine {

// conformer::conv_1d_f32(ctx, kernel, samples, stride, 0, 1): [T', C_out, 1] from samples
// [n, 1] and kernel [K, 1, C_out].
ggml_tensor* sample_conv(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* samples, int stride);

// Whether sample_conv takes our kernel for these operands on this machine.
bool sample_conv_exact(const ggml_tensor* kernel, const ggml_tensor* samples, int stride);

}  // namespace transcribe::moonshine
