#pragma once
// The convolution module's GLU (the first half of the channels times the sigmoid of the
// second) written frames first, as the depth-wise convolution after it reads them. ggml's
// graph of it copies both halves out, runs the sigmoid on one thread, multiplies and then
// copies the result again to turn it; this is one pass, each thread over an even share of
// the channels, with ggml's sigmoid (1 / (1 + e^-x) in F32), so the values are the same.

struct ggml_context;
struct ggml_tensor;

namespace transcribe::glu {

// Whether frames_first() takes x: F32, contiguous, in host memory, an even channel count.
bool takes(const ggml_tensor* x);

// x [2C, T, B]: [T, C, B] with y[t, c, b] = x[c, t, b] · sigmoid(x[C + c, t, b]). Where
// takes() does not hold, ggml's graph of the same.
ggml_tensor* frames_first(ggml_context* ctx, ggml_tensor* x);

}  // namespace transcribe::glu
