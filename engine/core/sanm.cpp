#include "engine/core/sanm.h"

#include <algorithm>
#include <cmath>

#include "engine/core/conformer.h"

namespace transcribe::sanm {

using conformer::linear;

namespace {
constexpr float kNormEps = 1e-12f;

ggml_tensor* transpose01(ggml_context* ctx, ggml_tensor* x) {
  return ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));
}

// Channels [c0, c0 + d) of [3d, T, B] split into heads: [h, H, T, B].
ggml_tensor* heads_of(ggml_context* ctx, ggml_tensor* qkv, int64_t c0, int64_t hd, int64_t n_head) {
  const size_t es = ggml_element_size(qkv);
  return ggml_view_4d(ctx, qkv, hd, n_head, qkv->ne[1], qkv->ne[2], hd * es, qkv->nb[1], qkv->nb[2],
                      c0 * es);
}
}  // namespace

ggml_tensor* sv_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias) {
  ggml_tensor* y = ggml_mul(ctx, ggml_norm(ctx, x, kNormEps), weight);
  return bias != nullptr ? ggml_add(ctx, y, bias) : y;
}

ggml_tensor* fsmn_branch(ggml_context* ctx, ggml_tensor* values, ggml_tensor* kernel, int32_t k,
                         ggml_tensor* mask) {
  ggml_tensor* u = mask != nullptr ? ggml_mul(ctx, values, mask) : values;
  // Batches of one go through im2col, larger ones through the direct depth-wise kernel.
  ggml_tensor* m = conformer::conv_1d_dw_f32(ctx, kernel, transpose01(ctx, u), 1, (k - 1) / 2, 1);
  return ggml_add(ctx, transpose01(ctx, m), values);
}

ggml_tensor* sanm_attention(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view,
                            const SanmBlockParams& params) {
  const int64_t d = params.d_attn, n_head = params.n_heads, hd = d / n_head;
  const int64_t t = x->ne[1], batch = x->ne[2];
  ggml_tensor* qkv = linear(ctx, x, view.qkv);  // [3d, T, B]

  ggml_tensor* values = ggml_cont(ctx, ggml_view_3d(ctx, qkv, d, t, batch, qkv->nb[1], qkv->nb[2],
                                                    2 * d * ggml_element_size(qkv)));
  ggml_tensor* memory = fsmn_branch(ctx, values, view.fsmn_w, params.fsmn_kernel, params.fsmn_mask);

  // [h, T, H, B]
  ggml_tensor* q = ggml_permute(ctx, heads_of(ctx, qkv, 0, hd, n_head), 0, 2, 1, 3);
  ggml_tensor* k = ggml_permute(ctx, heads_of(ctx, qkv, d, hd, n_head), 0, 2, 1, 3);
  ggml_tensor* v = ggml_permute(ctx, heads_of(ctx, qkv, 2 * d, hd, n_head), 0, 2, 1, 3);
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));

  ggml_tensor* out;
  if (params.flash == 1 && params.attn_mask == nullptr) {
    out = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);  // [h, H, T, B]
    ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
  } else {
    out = conformer::softmax_attention(ctx, q, k, v, params.attn_mask, scale);
  }
  out = ggml_reshape_3d(ctx, out, d, t, batch);
  return ggml_add(ctx, linear(ctx, out, view.out), memory);
}

ggml_tensor* sanm_ffn(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view) {
  return linear(ctx, ggml_relu(ctx, linear(ctx, x, view.ff1)), view.ff2);
}

namespace {
ggml_tensor* sanm_block(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view,
                        const SanmBlockParams& params, bool residual) {
  ggml_tensor* y = sanm_attention(ctx, sv_layer_norm(ctx, x, view.norm1), view, params);
  if (residual) y = ggml_add(ctx, x, y);
  return ggml_add(ctx, y, sanm_ffn(ctx, sv_layer_norm(ctx, y, view.norm2), view));
}
}  // namespace

ggml_tensor* sanm_block_residual(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view,
                                 const SanmBlockParams& params) {
  return sanm_block(ctx, x, view, params, true);
}

ggml_tensor* sanm_block_projection(ggml_context* ctx, ggml_tensor* x, const SanmBlockView& view,
                                   const SanmBlockParams& params) {
  return sanm_block(ctx, x, view, params, false);
}

void build_sinusoidal_pe(std::vector<float>& out, int dim, int n) {
  out.assign(static_cast<size_t>(std::max(n, 0)) * static_cast<size_t>(std::max(dim, 0)), 0.0f);
  if (dim < 4 || n <= 0) return;
  const int half = dim / 2;
  std::vector<double> inv_freq(half);
  for (int i = 0; i < half; ++i) inv_freq[i] = std::exp(-std::log(10000.0) * i / (half - 1));
  for (int j = 0; j < n; ++j) {
    float* row = out.data() + static_cast<size_t>(j) * dim;
    for (int i = 0; i < half; ++i) {
      const double a = (j + 1) * inv_freq[i];
      row[i] = static_cast<float>(std::sin(a));
      row[half + i] = static_cast<float>(std::cos(a));
    }
  }
}

}  // namespace transcribe::sanm
