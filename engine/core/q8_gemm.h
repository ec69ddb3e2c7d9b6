#pragma once
// A Q8_0 matrix times many columns: an encoder's feed-forward down product over all of
// its frames, with the columns quantised to Q8_0 as ggml's product quantises them. ggml
// runs its blocked Q8_0 kernel there; this one gives that kernel's floats bit for bit
// and is faster on its own (bench/q8_gemm_bench.cpp). Inside Moonshine tiny's encoder
// graph it was not measurably faster than ggml's and the graph's peak memory grew, so
// that encoder keeps ggml's product (bench/moonshine_real_bench.cpp).
//
// Each output of ggml's kernel is one vector of eight sums: for each block of 32 values
// in order, sum t takes a fused multiply-add of the two blocks' scales' product (each
// scale widened from F16, the product rounded) by the int32 sum of the four byte products
// 4t..4t+3 (formed as |a| times b with a's sign, pairs added in 16 bits, then the pairs),
// and then the eight sums are added in one fixed tree. Which rows and columns stand in a
// tile beside an output changes nothing in its sums, so this kernel tiles as it likes:
// four rows at a time, their bytes, their bytes' magnitudes and their scales in F32
// prepared once in a panel the first-level cache holds while the columns pass over it
// (four such panels a block of sixteen rows, each pair of columns passing all four in
// turn, so a column's sixteen outputs are written together), a tile's scale products
// eight to a multiply before its blocks, and the eight outputs of a four-by-two tile
// summed together in vectors along the same tree. Each thread takes an even share of the
// blocks of rows by chunks of columns and asks for its next block's rows from memory
// ahead; each output is one thread's, so the result does not depend on the thread count.
//
// It covers a CPU with AVX2, F16C and FMA whose ggml was built for AVX2 without AVX-512
// (whose kernel differs) with its blocked kernels, a contiguous two-dimensional Q8_0
// matrix in host memory of at least kMinValues values a row, and contiguous
// two-dimensional columns, F32 or already Q8_0, at least two of them (ggml multiplies a
// single column another way); anything else takes ggml's own product.

#include <cstdint>

struct ggml_context;
struct ggml_tensor;

namespace transcribe::q8_gemm {

// Under this many values a column ggml's product is as fast or faster: Moonshine tiny's
// products over its 288 values were level with ggml's on their own and took the encoder
// 3-7 % longer inside its graph; its feed-forward down product over 1152 values was 7-14 %
// faster on its own (bench/q8_gemm_bench.cpp).
inline constexpr int64_t kMinValues = 1024;

// Whether this CPU and ggml's build run the kernel.
bool available();

// Whether product() takes our kernel for ggml_mul_mat(weight, x) on this machine.
bool takes(const ggml_tensor* weight, const ggml_tensor* x);

// ggml_mul_mat(ctx, weight, x) for weight [k, rows] Q8_0 and x [k, n] F32 or Q8_0:
// [rows, n]. F32 columns are first quantised by ggml's own copy to Q8_0 (the quantisation
// its product makes, block by block). Computed by our kernel where takes() holds, by
// ggml's product otherwise.
ggml_tensor* product(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x);

}  // namespace transcribe::q8_gemm
