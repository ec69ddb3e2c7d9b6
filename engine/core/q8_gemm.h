#pragma once
// A Q8_0 matrix times many columns: an encoder's projections and feed-forward products
// over all of its frames, with the columns quantised to Q8_0 as ggml's product quantises
// them. ggml runs its blocked Q8_0 kernel there; this one gives that kernel's floats bit
// for bit and is faster.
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
// summed together in vectors along the same tree.
//
// The threads split the columns into even groups (as many as keep 96 columns or more
// each) and each group's rows among its threads; a thread quantises its group's columns
// with ggml's quantisation, so there is no copy node, no barrier and no quantised copy
// in the graph before the product, and at 2 threads a thread reads the frames it wrote
// in the node before. Each output is one thread's, so the result does not depend on the
// thread count.
//
// It covers a CPU with AVX2, F16C and FMA whose ggml was built for AVX2 without AVX-512
// (whose kernel differs) with its blocked kernels, a contiguous two-dimensional Q8_0
// matrix in host memory and contiguous two-dimensional columns, F32 or already Q8_0, at
// least two of them (ggml multiplies a single column another way); anything else takes
// ggml's own product.

struct ggml_context;
struct ggml_tensor;

namespace transcribe::q8_gemm {

// Whether this CPU and ggml's build run the kernel.
bool available();

// Whether product() takes our kernel for ggml_mul_mat(weight, x) on this machine.
bool takes(const ggml_tensor* weight, const ggml_tensor* x);

// ggml_mul_mat(ctx, weight, x) for weight [k, rows] Q8_0 and x [k, n] F32 or Q8_0:
// [rows, n]. Computed by our kernel where takes() holds, by ggml's product otherwise.
ggml_tensor* product(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x);

}  // namespace transcribe::q8_gemm
