#pragma once
// The end of a convolution module after its depth-wise convolution: the convolution's
// bias, the folded batch norm's scale and shift per channel, SiLU, and the turn from
// frames first back to channels first for the point-wise product after it. ggml's graph
// of it is five passes over the activation (a sum, a product, a sum, the SiLU and a copy
// to turn it); this is one, each thread over an even share of the channels. The sums and
// products are rounded apart as ggml's are; the SiLU is x / (1 + e^-x) in F32, which
// ggml's AVX2 build approximates in its own way, so values may differ in the last place.

struct ggml_context;
struct ggml_tensor;

namespace transcribe::channel_silu {

// Whether channels_first() takes these operands: x [T, C, B] F32 contiguous, scale and
// shift (and bias, if not null) F32 with C values, all in host memory.
bool takes(const ggml_tensor* x, const ggml_tensor* bias, const ggml_tensor* scale, const ggml_tensor* shift);

// x [T, C, B]: [C, T, B] with y[c, t, b] = silu((x[t, c, b] + bias[c]) · scale[c] + shift[c])
// (no bias term when bias is null). Where takes() does not hold, ggml's graph of the same.
ggml_tensor* channels_first(ggml_context* ctx, ggml_tensor* x, ggml_tensor* bias, ggml_tensor* scale,
                            ggml_tensor* shift);

}  // namespace transcribe::channel_silu
