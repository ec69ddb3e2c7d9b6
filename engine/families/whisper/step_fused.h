#pragma once
// A decoder step's layers in fewer graph nodes. A step multiplies one column by every
// matrix of the decoder, and between those products ggml runs a node for each bias, each
// part of a layer norm, each residual sum and the GELU, each followed by a barrier of all
// threads; on shared cores the waits at those barriers cost as much as the products.
// Here one node normalises the column (every thread for itself: it is one row of the
// model's width) and multiplies it by one to three matrices, adding their biases and
// applying the GELU; another multiplies by the out projection and adds its bias and the
// residual.
//
// It covers F16 matrices in host memory on a CPU that runs the one-column F16 kernel
// (engine/core/f16_matvec.h), F32 biases and norms; anything else keeps the graph's own
// nodes.
#include <initializer_list>

#include "engine/core/affine.h"

struct ggml_context;
struct ggml_tensor;

namespace transcribe::whisper {

// Whether step_norm_products takes these layers after this norm (and
// step_product_residual each of them alone).
bool step_fused_fits(const weights::Affine& norm, std::initializer_list<weights::Affine> layers);

// [W1; W2; ...] times the layer norm of x [d] (eps 1e-5) plus each bias, through the
// GELU (erf form) if asked: [rows of all matrices], the matrices' outputs one after
// another.
ggml_tensor* step_norm_products(ggml_context* ctx, ggml_tensor* x, const weights::Affine& norm,
                                std::initializer_list<weights::Affine> layers, bool gelu);

// W x + b + residual: [rows].
ggml_tensor* step_product_residual(ggml_context* ctx, ggml_tensor* x, const weights::Affine& layer,
                                   ggml_tensor* residual);

}  // namespace transcribe::whisper
