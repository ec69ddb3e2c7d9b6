#include "engine/families/granite/shaw_attn.h"

#include <cmath>

#include "engine/core/conformer.h"
#include "engine/core/log.h"

namespace transcribe::granite_conformer {

using conformer::mul_mat_f32acc;

ggml_tensor* shaw_block_attn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* zero_pad, ggml_tensor* attention_dists,
                             ggml_tensor* last_block_mask, const ShawAttnWeights& w, int32_t n_heads,
                             int32_t head_dim, int32_t block, int32_t n_blocks, int32_t t, float eps) {
  const int64_t B = x->ne[2], C = block, nh = n_heads, hd = head_dim, A = nh * hd;
  const int64_t t_pad = int64_t{n_blocks} * C, nbB = int64_t{n_blocks} * B;
  ggml_tensor* h = ggml_mul(ctx, ggml_norm(ctx, x, eps), w.norm.w);
  if (w.norm.b != nullptr) h = ggml_add(ctx, h, w.norm.b);
  if (t_pad > t) {
    if (zero_pad == nullptr) {
      log_msg(TRANSCRIBE_LOG_ERROR, "granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc");
      return nullptr;
    }
    // Padded positions are exact zeros, so their keys and values are zero vectors.
    h = ggml_concat(ctx, h, zero_pad, 1);
  }
  ggml_tensor* q = mul_mat_f32acc(ctx, w.q_w, h);    // [A, Tpad, B]
  ggml_tensor* kv = mul_mat_f32acc(ctx, w.kv_w, h);  // [2A, Tpad, B]
  // Consecutive blocks of every sequence become separate batch entries: [hd, C, nh, nbB].
  q = ggml_permute(ctx, ggml_reshape_4d(ctx, q, hd, nh, C, nbB), 0, 2, 1, 3);
  const size_t es = ggml_element_size(kv);
  auto half = [&](int64_t first) {
    ggml_tensor* v4 = ggml_view_4d(ctx, kv, hd, nh, C, nbB, static_cast<size_t>(hd) * es, kv->nb[1],
                                   static_cast<size_t>(C) * kv->nb[1], static_cast<size_t>(first) * es);
    return ggml_permute(ctx, v4, 0, 2, 1, 3);
  };
  ggml_tensor* k = ggml_cont(ctx, half(0));  // [hd, C, nh, nbB]
  ggml_tensor* v = half(A);
  ggml_tensor* qc = ggml_cont(ctx, q);

  // Distance embeddings of one block, gathered once and shared by heads, blocks and
  // sequences: E [hd, C (key j), C (query i)].
  ggml_tensor* e = ggml_get_rows(ctx, w.rel_pos, ggml_reshape_1d(ctx, attention_dists, C * C));
  e = ggml_reshape_4d(ctx, e, hd, C, C, 1);
  // rel(j, i) = E(j, i) · q(i): every query is its own batch entry of one column.
  ggml_tensor* q_cols = ggml_reshape_4d(ctx, qc, hd, 1, C, nh * nbB);
  ggml_tensor* rel = ggml_reshape_4d(ctx, ggml_mul_mat(ctx, e, q_cols), C, C, nh, nbB);
  ggml_tensor* scores = ggml_mul_mat(ctx, k, qc);  // [C (j), C (i), nh, nbB]
  ggml_tensor* logits = ggml_add(ctx, scores, rel);
  ggml_tensor* mask = ggml_reshape_4d(ctx, last_block_mask, C, C, 1, nbB);
  ggml_tensor* probs =
      ggml_soft_max_ext(ctx, logits, mask, 1.0f / std::sqrt(static_cast<float>(hd)), 0.0f);
  ggml_tensor* v_t = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [C, hd, nh, nbB]
  ggml_tensor* out = ggml_mul_mat(ctx, v_t, probs);                     // [hd, C, nh, nbB]
  out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));             // [hd, nh, C, nbB]
  out = ggml_reshape_3d(ctx, out, A, t_pad, B);
  if (t_pad > t) out = ggml_cont(ctx, ggml_view_3d(ctx, out, A, t, B, out->nb[1], out->nb[2], 0));
  return conformer::linear(ctx, out, w.out);
}

}  // namespace transcribe::granite_conformer
