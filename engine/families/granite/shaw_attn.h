#pragma once
// Block-local multi-head self-attention with Shaw relative positions, the attention of
// both granite conformer encoders. The sequence is cut into blocks of a fixed length;
// every position attends only to the positions of its own block, and each score gets a
// learned term for the query-key distance (the query times a row of the distance table).
// The caller supplies the distance indices, the per-block mask and the zero padding as
// graph inputs; this builder only adds nodes.
#include <cstdint>

#include "engine/core/affine.h"
#include "ggml.h"

namespace transcribe::granite_conformer {

struct ShawAttnWeights {
  weights::Affine norm;            // [d], the shift [d] or null
  ggml_tensor* q_w = nullptr;      // [d, nh·hd]
  ggml_tensor* kv_w = nullptr;     // [d, 2·nh·hd]: keys, then values
  ggml_tensor* rel_pos = nullptr;  // [hd, R]
  weights::Affine out;             // [nh·hd, d], the bias [d] or null
};

// x F32 [d, T, B]; zero_pad F32 [d, n_blocks·block − T, B] (null only when no padding
// is needed); attention_dists I32 with block·block row indices of the table (query i,
// key j at i·block + j); last_block_mask F32 with block·block·n_blocks·B additive values,
// keys innermost. Returns F32 [d, T, B], or null after logging when padding is needed
// but none was given.
ggml_tensor* shaw_block_attn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* zero_pad, ggml_tensor* attention_dists,
                             ggml_tensor* last_block_mask, const ShawAttnWeights& w, int32_t n_heads,
                             int32_t head_dim, int32_t block, int32_t n_blocks, int32_t t, float eps);

}  // namespace transcribe::granite_conformer
