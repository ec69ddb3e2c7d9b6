#pragma once
// The exact attention kernel (exact_attention.h) for ggml's CPU backend built for AVX2
// without AVX-512: eight lanes a step, and the order of rounding of that build's F32
// dot product (32-float SIMD steps of four 8-float sums, then a tail of 8- and 4-float
// blocks of products rounded alone and single fused products). exact_attention.h's
// flash_attn takes it where its AVX-512 form does not run; both give ggml's floats bit
// for bit on the machine they run on.
#include <cstdint>

struct ggml_context;
struct ggml_tensor;

namespace transcribe::exact_attention::avx2 {

// Whether this CPU and this build of ggml and the C library are the ones this form
// reproduces (checked once): AVX2 and FMA, ggml built for them and not for AVX-512, and
// the C library's expf rounding as ours.
bool supported();

// Whether the kernel takes keys of width dk and values of width dv (rows already checked
// by exact_attention::exact): widths of whole 8-float vectors take ggml's tiled kernel,
// which rounds otherwise, and a small attention of these widths computed both ways at
// first use agrees bit for bit.
bool takes_widths(int64_t dk, int64_t dv);

// The custom operation for q, k, v (as exact_attention::flash_attn's) on n_tasks threads.
ggml_tensor* flash_attn_op(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, float scale,
                           int n_tasks);

// expf of 8 floats, as the C library's expf rounds them. Only where supported().
void expf8(const float* x, float* out);

}  // namespace transcribe::exact_attention::avx2
