#pragma once
// A decoder step as a few operations of our own rather than a graph of small ggml nodes.
// Each ggml node ends at a barrier where every thread waits for the slowest, and a step
// of the predictor alone took some thirty of them; the step reads the LSTM and joint
// matrices from memory once either way, so the waits were what grew with the threads.
// Here a whole LSTM layer (both products, the bias, the gates and the cell update) is one
// node, the joint's hidden layer (its predictor product, the frame's projection, the
// bias and the activation) another, and its output product with the bias a third; each
// thread takes an even share of the rows, and every product of an F16 row is
// f16_matvec's, so the values are those of the graphs these replace up to the order of
// a few sums.
//
// They run where f16_matvec runs (AVX2 with F16C and FMA, or AVX-512) and the matrices
// are what they expect; callers keep ggml's graph otherwise.

#include <cstdint>

struct ggml_context;
struct ggml_tensor;

namespace transcribe::parakeet::step_ops {

// Whether lstm_cell() takes these tensors: wx and wh F16 [Hp, 4·Hp] in host memory,
// bias F32 [4·Hp], on a CPU that runs the kernel.
bool takes_lstm(const ggml_tensor* wx, const ggml_tensor* wh, const ggml_tensor* bias);

// One LSTM layer's step for input x (its first Hp values are read, so a previous
// layer's cell serves as it is) and state h, c [Hp]: [Hp, 2], the new h then the new c.
// Gates in the order input, forget, cell, output.
ggml_tensor* lstm_cell(ggml_context* ctx, ggml_tensor* wx, ggml_tensor* wh, ggml_tensor* bias, ggml_tensor* x,
                       ggml_tensor* h, ggml_tensor* c);

enum class Activation { relu, sigmoid, tanh };

// Whether joint_hidden() takes w F32 [Hp, J] and its bias F32 [J] in host memory.
bool takes_joint_hidden(const ggml_tensor* w, const ggml_tensor* b);

// act(e + w·p + b) for p [Hp] and e [J] (the frame's row of the encoder projection): [J]
// (the first Hp values of p are read).
ggml_tensor* joint_hidden(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* p, ggml_tensor* e,
                          Activation act);

// Whether affine() takes w F16 [K, N] and b F32 [N] in host memory.
bool takes_affine(const ggml_tensor* w, const ggml_tensor* b);

// w·x + b for x [K]: [N].
ggml_tensor* affine(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x);

}  // namespace transcribe::parakeet::step_ops
