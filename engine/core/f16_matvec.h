#pragma once
// An F16 matrix times one F32 column: a decoder step's every projection and its token
// table. ggml rounds the column to F16 first and multiplies two F16 rows, one row per
// call; this kernel multiplies each F16 row by the F32 column directly (so it is the
// more exact of the two), sixty-four values a step in four F32 accumulators, each
// thread over one even share of the rows, which keeps a step's matrices streaming from
// memory at nearer the rate the cores can read.
//
// It covers a CPU with AVX-512, or AVX2 with F16C and FMA (eight values to a register),
// and a contiguous F16 matrix in host memory; anything else takes ggml's own product.

#include <cstdint>

struct ggml_context;
struct ggml_tensor;

namespace transcribe::f16_matvec {

// Whether this CPU runs the kernel.
bool available();

// Whether product() takes our kernel for ggml_mul_mat(weight, x) on this machine.
bool takes(const ggml_tensor* weight, const ggml_tensor* x);

// ggml_mul_mat(ctx, weight, x) for weight [k, rows] F16 and x [k] F32: [rows, 1].
// Computed by our kernel where takes() holds, by ggml's product otherwise.
ggml_tensor* product(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x);

// The kernel's product of one F16 row of k values (ggml's half floats) by an F32 column,
// for operations of our own that fuse it with what surrounds it; null where this CPU
// does not run the kernel.
using RowDot = float (*)(const uint16_t* row, const float* x, int64_t k);
RowDot row_dot();

}  // namespace transcribe::f16_matvec
