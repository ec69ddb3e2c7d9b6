#pragma once
// A layer norm with its weight and bias in one pass over each row. ggml's graph of it is
// three operations (the norm, the product by the weight, the sum with the bias), each
// reading and writing the whole activation; a conformer layer has five of them. This one
// keeps ggml's arithmetic on AVX2 (the mean from a double sum, the variance from eight
// squares at a time summed as ggml's AVX2 build sums them, 1 / sqrtf(var + eps), then the
// product and the sum each rounded), so on such a CPU the values are ggml's; each thread
// takes an even share of the rows.
//
// It covers a CPU with AVX2 and FMA, F32 rows in host memory and an F32 weight (and bias,
// if any) of one row's length; anything else takes ggml's operations.

struct ggml_context;
struct ggml_tensor;

namespace transcribe::layer_norm {

// Whether normalized() takes these operands.
bool takes(const ggml_tensor* x, const ggml_tensor* weight, const ggml_tensor* bias);

// norm(x, eps) · weight + bias over axis 0 of x; without a bias (null), norm(x, eps) ·
// weight. The weight may be null on ggml's path only.
ggml_tensor* normalized(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias, float eps);

}  // namespace transcribe::layer_norm
