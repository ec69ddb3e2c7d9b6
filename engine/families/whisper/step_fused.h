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
#include <cstdint>
#include <initializer_list>

#include "engine/core/affine.h"

struct ggml_context;
struct ggml_tensor;

namespace transcribe::whisper {

// Whether step_norm_products takes these layers after this norm, or with no norm (both
// handles null) whether step_product_residual takes the one layer.
bool step_fused_fits(const weights::Affine& norm, std::initializer_list<weights::Affine> layers);

// [W1; W2; ...] times the layer norm of x [d] (eps 1e-5) plus each bias, through the
// GELU (erf form) if asked: [rows of all matrices], the matrices' outputs one after
// another.
ggml_tensor* step_norm_products(ggml_context* ctx, ggml_tensor* x, const weights::Affine& norm,
                                std::initializer_list<weights::Affine> layers, bool gelu);

// W x + b + residual: [rows].
ggml_tensor* step_product_residual(ggml_context* ctx, ggml_tensor* x, const weights::Affine& layer,
                                   ggml_tensor* residual);

// Whether step_self_attention takes a layer's self-attention cache rows k and v ([d,
// n_ctx] F16 in host memory) for heads of head_dim.
bool step_self_attention_fits(const ggml_tensor* k, const ggml_tensor* v, int64_t head_dim, int64_t heads);

// The step's self-attention in one node: writes the new key and value (rows 1 and 2 of
// qkv [3d], from step_norm_products) at row kv_idx of the cache rows k and v, and
// attends query row 0 of qkv over the rows whose F16 mask [capacity] is not -inf, as
// ggml's flash attention with that mask does but with the query kept in F32. [d].
ggml_tensor* step_self_attention(ggml_context* ctx, ggml_tensor* qkv, ggml_tensor* k, ggml_tensor* v,
                                 ggml_tensor* kv_idx, ggml_tensor* mask, int64_t heads);

}  // namespace transcribe::whisper
