#pragma once
// Graph builders of the SAN-M encoder layer (self-attention with an FSMN memory block)
// shared by the filterbank families, and the host-side sinusoidal position table.
// Layout: [channels, frames, batch]; d = attention width, H = heads, h = d / H.
#include <cstdint>
#include <vector>

#include "engine/core/affine.h"
#include "ggml.h"

namespace transcribe::sanm {

struct SanmBlockView {
  weights::Affine norm1;          // the bias optional
  weights::Affine qkv;            // [input width, 3d] and [3d]
  weights::Affine out;            // [d, d]
  ggml_tensor* fsmn_w = nullptr;  // [K, 1, d], one filter per channel
  weights::Affine norm2;          // the bias optional
  weights::Affine ff1;
  weights::Affine ff2;
};

struct SanmBlockParams {
  int32_t n_heads = 0;
  int32_t d_attn = 0;
  int32_t fsmn_kernel = 0;
  ggml_tensor* attn_mask = nullptr;  // added to the scores ([T, T, 1|H, B])
  ggml_tensor* fsmn_mask = nullptr;  // [1, T, B]; multiplies the values before the memory
  int32_t flash = 0;                 // 1 = flash attention when there is no attention mask
};

// Norm over channels with epsilon 1e-12, times weight, plus bias when given.
ggml_tensor* sv_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias);
inline ggml_tensor* sv_layer_norm(ggml_context* ctx, ggml_tensor* x, const weights::Affine& a) {
  return sv_layer_norm(ctx, x, a.w, a.b);
}

// The memory branch: depth-wise convolution over time of the (masked) values plus the
// unmasked values. [d, T, B] in and out.
ggml_tensor* fsmn_branch(ggml_context* ctx, ggml_tensor* values, ggml_tensor* kernel, int32_t k,
                         ggml_tensor* mask);

// [input width, T, B] in, [d, T, B] out.
ggml_tensor* sanm_attention(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view,
                            const SanmBlockParams& params);

// W2 · ReLU(W1 · x + b1) + b2.
ggml_tensor* sanm_ffn(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view);

// A layer whose input width equals d (residual around the attention).
ggml_tensor* sanm_block_residual(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view,
                                 const SanmBlockParams& params);

// The layer that changes the width (no residual around the attention).
ggml_tensor* sanm_block_projection(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view,
                                   const SanmBlockParams& params);

// n rows of dim floats: row j holds sin((j + 1) f_i) then cos((j + 1) f_i) with
// f_i = 10000^(-i / (half - 1)); zero for dim < 4 or n <= 0.
void build_sinusoidal_pe(std::vector<float>& out, int dim, int n);

}  // namespace transcribe::sanm
