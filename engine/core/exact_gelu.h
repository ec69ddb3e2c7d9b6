#pragma once
// GELU with the error function, x * (1 + erf(x / sqrt 2)) / 2, with the floats of ggml's
// CPU operation bit for bit, eight values a step. ggml computes it one value at a time
// through the C library's erff; here each lane runs that erff's own sequence (the x86-64
// C library's single-precision erf: a rational function of x^2 below 0.84375, of
// |x| - 1 below 1.25, and beyond a product of two of its expf, all rounded as it rounds
// them, without fused multiply-adds) and ggml's formula around it. Transcripts sit where
// a last-bit change in the encoder moves words and commas, so gelu::erf_form's faster
// approximation does not serve here.
//
// It covers what it was checked against: AVX2 and FMA (for the expf), the C library's
// expf as exact_attention reproduces it, F32 tensors in host memory, and a spread of
// values over every branch computed both ways at first use agreeing bit for bit.
// Anything else takes ggml's operation.

struct ggml_context;
struct ggml_tensor;

namespace transcribe::exact_gelu {

// ggml_gelu_erf(ctx, x).
ggml_tensor* gelu_erf(ggml_context* ctx, ggml_tensor* x);

// ggml_gelu_erf(ctx, ggml_add(ctx, x, bias)) for a bias of one value per column of x (or
// none), the addition in the kernel's pass.
ggml_tensor* gelu_erf_biased(ggml_context* ctx, ggml_tensor* x, ggml_tensor* bias);

// Whether gelu_erf() takes our kernel for x on this machine.
bool takes(const ggml_tensor* x);

// erff of 8 floats as the C library rounds it, and ggml's GELU of them. Only where
// supported().
void erff8(const float* x, float* out);
void gelu8(const float* x, float* out);

// Whether this CPU and C library are the ones the kernel reproduces (checked once).
bool supported();

}  // namespace transcribe::exact_gelu
