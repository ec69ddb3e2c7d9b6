#pragma once
// An F16 matrix times many F32 columns: an encoder's projections and feed-forward
// products over all of its frames. ggml rounds the columns to F16 and then runs its tiled
// kernel, which widens the matrix from F16 at every load. This kernel rearranges the
// columns once into tiles of six, widens each block of sixteen rows by up to 256 values
// once into a packed F32 panel (16 KiB, which the first-level cache holds while every
// tile passes over it), and multiplies sixteen rows by six columns at a time with twelve
// sums held in registers, each sum one fused multiply-add per value in the order of the
// values. The columns stay F32, so the result is the more exact of the two. Each thread
// takes an even share of the panels and each sum is one thread's, so the result does not
// depend on the thread count.
//
// It covers a CPU with AVX2, F16C and FMA whose ggml was not built for AVX-512 (there
// ggml's kernel has twice the registers and lanes and was not measured against this), a
// contiguous two-dimensional F16 matrix in host memory, at least kMinColumns columns
// and at most kMaxValues values a column; anything else takes ggml's own product.

#include <cstdint>

struct ggml_context;
struct ggml_tensor;

namespace transcribe::f16_gemm {

// Under this many columns widening the matrix does not pay for itself, and ggml's
// product is as fast or faster (bench/f16_gemm_bench.cpp).
inline constexpr int64_t kMinColumns = 64;
// Over this many values a column, a matrix from memory (as an encoder's layers are) is
// faster through ggml's product, which overlaps its reads with its multiply-adds; ours
// widens each block before its tiles pass over it (bench/f16_gemm_bench.cpp).
inline constexpr int64_t kMaxValues = 1024;

// Whether this CPU runs the kernel.
bool available();

// Whether product() takes our kernel for ggml_mul_mat(weight, x) on this machine.
bool takes(const ggml_tensor* weight, const ggml_tensor* x);

// ggml_mul_mat(ctx, weight, x) for weight [k, rows] F16 and x [k, n, n2, n3] F32 (each
// column's k values adjacent): [rows, n, n2, n3]. Computed by our kernel where takes()
// holds, by ggml's product otherwise.
ggml_tensor* product(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x);

// Products of several matrices by the same columns share one packing of them: x's
// columns packed once, then product(ctx, weight, x, packed) for each matrix that takes()
// holds for (only then), with product()'s result.
ggml_tensor* packed_columns(ggml_context* ctx, ggml_tensor* x);
ggml_tensor* product(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x, ggml_tensor* packed);

// The same kernel over a stack of F32 matrices, each times its own item's columns (an
// attention's position scores, one matrix a head): the panels are only turned, not
// widened, and each output is again one chain of fused multiply-adds in the values'
// order. weights [k, rows, S] and x [k, n, S], both F32 and contiguous, in host memory
// (or not yet placed: a graph's own results), at least kMinColumns columns an item and at
// most kMaxValues values a column.
bool takes_stack(const ggml_tensor* weights, const ggml_tensor* x);

// ggml_mul_mat(ctx, weights, x) for such operands: [rows, n, S]; ggml's product where
// takes_stack() does not hold.
ggml_tensor* product_stack(ggml_context* ctx, ggml_tensor* weights, ggml_tensor* x);

}  // namespace transcribe::f16_gemm
