#pragma once
// A Q8_0 matrix times one F32 column: a decoder step's projections and its vocabulary
// head. ggml quantises the column to Q8_0 and then takes one row per dot-product call,
// one accumulator chain at a time; this kernel quantises the column with ggml's own
// routine and takes four rows a pass, each row in its own accumulator and in exactly
// ggml's order (block after block, the block's scale times its integer sums fused into
// the row's eight lanes, then the lanes added as ggml adds them), so every row's float is
// ggml's bit for bit while the four rows' loads overlap.
//
// For the head, the product and ggml_argmax come fused: each thread finds the largest
// logit of its share of the rows as it writes them, and one small pass picks among the
// shares as ggml's argmax would among all the logits.
//
// It covers a CPU with AVX2, F16C and FMA where ggml's CPU backend runs its AVX2 dot
// product (checked against ggml's own at first use), a contiguous Q8_0 matrix in host
// memory and one contiguous F32 column; anything else takes ggml's operations.

struct ggml_context;
struct ggml_tensor;

namespace transcribe::q8_matvec {

// Whether this CPU runs the kernel and the kernel's sums are this ggml build's.
bool available();

// Whether product() and argmax_of_product() take the kernel for (weight, x).
bool takes(const ggml_tensor* weight, const ggml_tensor* x);

// ggml_mul_mat(ctx, weight, x) for weight [k, rows] Q8_0 and x [k] F32: [rows] F32.
ggml_tensor* product(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x);

// ggml_argmax(ctx, ggml_mul_mat(ctx, weight, x)): [1] I32, the same index as ggml's
// argmax of those logits, ties and all.
ggml_tensor* argmax_of_product(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x);

}  // namespace transcribe::q8_matvec
