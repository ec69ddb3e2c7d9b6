#pragma once
// ggml's layer norm with the per-column weight after it, ggml_mul(ggml_norm(x, eps), w)
// (and + b where a bias is given), in one pass with the floats of ggml's CPU operations
// bit for bit: each row's sum in double, one value after another, rounded to float, its
// mean in float; the squares of the centred values summed eight at a time, each eight
// added up as ggml's AVX2 build adds a vector's lanes and then into a double; the scale
// 1 / sqrtf(variance + eps); every product and sum after that rounded on its own. One
// node where ggml takes two or three, each ending at a barrier that all of a decoder
// step's threads must reach.
//
// It covers what it was checked against: ggml's CPU backend built for AVX2 and FMA
// without AVX-512 (whose sum of squares takes 16-float steps), F32 rows in host memory,
// a weight (and bias) of one F32 value per column, and rows of several widths computed
// both ways at first use agreeing bit for bit. Anything else takes ggml's operations.

struct ggml_context;
struct ggml_tensor;

namespace transcribe::exact_norm {

// ggml_mul(ctx, ggml_norm(ctx, x, eps), weight), plus bias unless it is null.
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias, float eps);

// Whether layer_norm() takes our kernel for these operands on this machine.
bool takes(const ggml_tensor* x, const ggml_tensor* weight, const ggml_tensor* bias);

}  // namespace transcribe::exact_norm
