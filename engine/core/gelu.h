#pragma once
// GELU with the error function, x * (1 + erf(x / sqrt 2)) / 2, sixteen values a step.
// ggml computes it one value at a time through the C library's erff, a few percent of a
// Whisper encoder. Here the complement of erf is a fifth-degree polynomial in
// t = 1 / (1 + p |z|) times exp(-z^2) (absolute error under 1.5e-7), which for negative x
// gives 1 + erf directly rather than as the difference of two values near 1.
//
// It covers F32 tensors in host memory on a CPU where the vector expf runs
// (exact_attention::supported); anything else takes ggml's operation.

struct ggml_context;
struct ggml_tensor;

namespace transcribe::gelu {

// ggml_gelu_erf(ctx, x).
ggml_tensor* erf_form(ggml_context* ctx, ggml_tensor* x);

// Whether erf_form() takes our kernel for x on this machine.
bool takes(const ggml_tensor* x);

}  // namespace transcribe::gelu
