#include "engine/core/causal_lm.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "engine/core/backends.h"
#include "engine/core/conformer.h"
#include "engine/core/host_pages.h"
#include "engine/core/log.h"

namespace transcribe::causal_lm {

using conformer::mul_mat_f32acc;

KvCache::KvCache(KvCache&& other) noexcept { *this = std::move(other); }

KvCache& KvCache::operator=(KvCache&& other) noexcept {
  if (this != &other) {
    free();
    k = std::exchange(other.k, nullptr);
    v = std::exchange(other.v, nullptr);
    ctx = std::exchange(other.ctx, nullptr);
    buffer = std::exchange(other.buffer, nullptr);
    n_ctx = std::exchange(other.n_ctx, 0);
    head = std::exchange(other.head, 0);
    used = std::exchange(other.used, 0);
    n_seq = std::exchange(other.n_seq, 0);
  }
  return *this;
}

void KvCache::free() {
  // Runs from destructors: a fault in ggml's teardown is logged, never thrown.
  safe_buffer_free(buffer);
  if (ctx != nullptr) ggml_free(ctx);
  buffer = nullptr;
  ctx = nullptr;
  k = v = nullptr;
  head = used = 0;
}

namespace {

bool kv_init_impl(const char* who, KvCache& cache, ggml_backend_t backend, int32_t n_ctx,
                  int32_t n_kv_heads, int32_t head_dim, int32_t n_layers, int32_t kv_type,
                  int32_t n_seq, const char* k_name, const char* v_name) {
  if (kv_type != GGML_TYPE_F32 && kv_type != GGML_TYPE_F16) {
    log_msg(TRANSCRIBE_LOG_ERROR, "causal_lm %s: unsupported kv_type=%d", who, kv_type);
    return false;
  }
  cache.free();
  ggml_init_params ip{2 * ggml_tensor_overhead() + 256, nullptr, true};
  cache.ctx = ggml_init(ip);
  if (cache.ctx == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "causal_lm %s: ggml_init failed", who);
    return false;
  }
  const int64_t n = int64_t{n_ctx} * n_kv_heads * head_dim * n_layers * n_seq;
  const auto type = static_cast<ggml_type>(kv_type);
  cache.k = ggml_set_name(ggml_new_tensor_1d(cache.ctx, type, n), k_name);
  cache.v = ggml_set_name(ggml_new_tensor_1d(cache.ctx, type, n), v_name);
  cache.buffer = backend != nullptr ? host_pages::alloc_tensors(cache.ctx, backend) : nullptr;
  if (cache.buffer == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "causal_lm %s: buffer alloc failed", who);
    cache.free();
    return false;
  }
  ggml_backend_buffer_clear(cache.buffer, 0);
  cache.n_ctx = n_ctx;
  cache.head = cache.used = 0;
  cache.n_seq = static_cast<uint32_t>(n_seq);
  return true;
}

// Shapes of one layer call: n new tokens for each of n_seq sequences.
struct Shape {
  int64_t hd, n_head, n_kv, n, n_seq;
  int64_t row() const { return hd * n_kv; }
};

struct Qkv {
  ggml_tensor* q;  // [hd, H, n, S]
  ggml_tensor* k;  // [hd, H_kv, n, S]
  ggml_tensor* v;
};

ggml_tensor* rms_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
  return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), w);
}

ggml_tensor* rope(ggml_context* ctx, ggml_tensor* t, ggml_tensor* positions, const BlockParams& p,
                  const Shape& s, int64_t heads) {
  // Every token of every sequence has its own position, so rotate [hd, heads, n × S].
  ggml_tensor* t3 = ggml_reshape_3d(ctx, t, s.hd, heads, s.n * s.n_seq);
  t3 = ggml_rope_ext(ctx, t3, positions, nullptr, static_cast<int>(s.hd), GGML_ROPE_TYPE_NEOX, p.max_positions,
                     p.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
  return ggml_reshape_4d(ctx, t3, s.hd, heads, s.n, s.n_seq);
}

Qkv project(ggml_context* ctx, ggml_tensor* x, const BlockView& w, const BlockParams& p,
            const Shape& s, ggml_tensor* positions) {
  ggml_tensor* a = rms_norm(ctx, x, w.attn_norm_w, p.rms_eps);
  ggml_tensor* q = ggml_reshape_4d(ctx, mul_mat_f32acc(ctx, w.q_w, a), s.hd, s.n_head, s.n, s.n_seq);
  ggml_tensor* k = ggml_reshape_4d(ctx, mul_mat_f32acc(ctx, w.k_w, a), s.hd, s.n_kv, s.n, s.n_seq);
  ggml_tensor* v = ggml_reshape_4d(ctx, mul_mat_f32acc(ctx, w.v_w, a), s.hd, s.n_kv, s.n, s.n_seq);
  if (w.q_norm_w != nullptr) q = rms_norm(ctx, q, w.q_norm_w, p.rms_eps);
  if (w.k_norm_w != nullptr) k = rms_norm(ctx, k, w.k_norm_w, p.rms_eps);
  return {rope(ctx, q, positions, p, s, s.n_head), rope(ctx, k, positions, p, s, s.n_kv), v};
}

// Keys or values of positions 0..kv_len-1 of every sequence's slab of this layer,
// arranged [hd, kv_len, H_kv, S].
ggml_tensor* cache_view(ggml_context* ctx, ggml_tensor* t, const Shape& s, int64_t kv_len,
                        int64_t slab0, int64_t n_ctx) {
  const size_t es = ggml_element_size(t);
  const size_t slab_bytes = static_cast<size_t>(n_ctx * s.row()) * es;
  return ggml_view_4d(ctx, t, s.hd, kv_len, s.n_kv, s.n_seq, s.row() * es, s.hd * es, slab_bytes,
                      static_cast<size_t>(slab0) * slab_bytes);
}

// The layer's slabs as rows of one position each: [row, n_ctx, S].
ggml_tensor* cache_rows(ggml_context* ctx, ggml_tensor* t, const Shape& s, int64_t slab0, int64_t n_ctx) {
  const size_t es = ggml_element_size(t);
  const size_t slab_bytes = static_cast<size_t>(n_ctx * s.row()) * es;
  return ggml_view_3d(ctx, t, s.row(), n_ctx, s.n_seq, s.row() * es, slab_bytes,
                      static_cast<size_t>(slab0) * slab_bytes);
}

// Prompt rows go to positions 0..n-1 of each slab.
void write_prefix(ggml_context* ctx, ggml_cgraph* gf, const KvCache& c, const Qkv& qkv,
                  const Shape& s, int64_t slab0) {
  for (auto [src, dst] : {std::pair{qkv.k, c.k}, std::pair{qkv.v, c.v}}) {
    ggml_tensor* rows = cache_rows(ctx, dst, s, slab0, c.n_ctx);
    ggml_tensor* view = ggml_view_3d(ctx, rows, s.row(), s.n, s.n_seq, rows->nb[1], rows->nb[2], 0);
    ggml_build_forward_expand(gf, ggml_cpy(ctx, ggml_reshape_3d(ctx, src, s.row(), s.n, s.n_seq), view));
  }
}

// New rows go to the positions named by the row-index input.
void write_rows(ggml_context* ctx, ggml_cgraph* gf, const KvCache& c, const Qkv& qkv,
                const Shape& s, int64_t slab0, ggml_tensor* row_idx) {
  for (auto [src, dst] : {std::pair{qkv.k, c.k}, std::pair{qkv.v, c.v}}) {
    ggml_tensor* rows = cache_rows(ctx, dst, s, slab0, c.n_ctx);
    ggml_build_forward_expand(
        gf, ggml_set_rows(ctx, rows, ggml_reshape_3d(ctx, src, s.row(), s.n, s.n_seq), row_idx));
  }
}

// Attention of q [hd, H, n, S] over the cached keys and values; [hd × H, n, S] out.
ggml_tensor* attend(ggml_context* ctx, const Qkv& qkv, ggml_tensor* k, ggml_tensor* v,
                    ggml_tensor* mask, const Shape& s, bool flash) {
  const float scale = 1.0f / std::sqrt(static_cast<float>(s.hd));
  ggml_tensor* q = ggml_permute(ctx, qkv.q, 0, 2, 1, 3);  // [hd, n, H, S]
  ggml_tensor* out;
  if (flash) {
    // Query head h reads kv head h × H_kv / H.
    out = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
    ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);  // [hd, H, n, S]
  } else {
    // The matrix products broadcast each kv head over H / H_kv consecutive query heads.
    ggml_tensor* kc = ggml_cont(ctx, k);                                   // [hd, kv, H_kv, S]
    ggml_tensor* scores = ggml_mul_mat(ctx, kc, q);                        // [kv, n, H, S]
    ggml_tensor* attn = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
    ggml_tensor* v_t = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [kv, hd, H_kv, S]
    out = ggml_mul_mat(ctx, v_t, attn);                                    // [hd, n, H, S]
    out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));              // [hd, H, n, S]
  }
  return ggml_reshape_3d(ctx, out, s.hd * s.n_head, s.n, s.n_seq);
}

ggml_tensor* ffn(ggml_context* ctx, ggml_tensor* y, const BlockView& w, const BlockParams& p) {
  ggml_tensor* f = rms_norm(ctx, y, w.ffn_norm_w, p.rms_eps);
  if (w.ffn_in_scale != nullptr) f = ggml_mul(ctx, f, w.ffn_in_scale);
  ggml_tensor* g = ggml_swiglu(ctx, mul_mat_f32acc(ctx, w.gate_up_w, f));
  return ggml_add(ctx, y, mul_mat_f32acc(ctx, w.down_w, g));
}

Shape shape_of(const BlockParams& p, int64_t n, int64_t n_seq) {
  return {p.head_dim, p.n_heads, p.n_kv_heads, n, n_seq};
}

enum class Write { kPrefix, kRows };

// The layer shared by every shape: project, write the cache, attend over kv_len cached
// positions, output projection with residual, then the feed-forward.
ggml_tensor* layer(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const BlockView& w,
                   const BlockParams& p, const KvCache& cache, const Shape& s, int64_t slab0,
                   Write write, ggml_tensor* row_idx, int64_t kv_len, ggml_tensor* mask,
                   ggml_tensor* positions, bool flash, bool last_row_only) {
  const Qkv qkv = project(ctx, x, w, p, s, positions);
  // The writes are graph outputs of their own, placed before the attention reads.
  if (write == Write::kPrefix) {
    write_prefix(ctx, gf, cache, qkv, s, slab0);
  } else {
    write_rows(ctx, gf, cache, qkv, s, slab0, row_idx);
  }
  ggml_tensor* k = cache_view(ctx, cache.k, s, kv_len, slab0, cache.n_ctx);
  ggml_tensor* v = cache_view(ctx, cache.v, s, kv_len, slab0, cache.n_ctx);
  ggml_tensor* out = attend(ctx, qkv, k, v, mask, s, flash);
  if (s.n_seq == 1) out = ggml_reshape_2d(ctx, out, out->ne[0], s.n);
  ggml_tensor* y = ggml_add(ctx, x, mul_mat_f32acc(ctx, w.o_w, out));
  if (last_row_only && s.n > 1) {
    y = ggml_view_2d(ctx, y, y->ne[0], 1, y->nb[1], (s.n - 1) * y->nb[1]);
  }
  return ffn(ctx, y, w, p);
}

}  // namespace

int32_t cache_positions_for(int32_t need, int32_t cap) {
  int64_t k = 1024;
  while (k < need) k *= 2;
  return static_cast<int32_t>(std::min<int64_t>(k, cap));
}

bool kv_init(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_heads,
             int32_t head_dim, int32_t n_layers, int32_t kv_type) {
  return kv_init_impl("kv_init", cache, backend, n_ctx, n_kv_heads, head_dim, n_layers, kv_type, 1,
                      "kv_self_k", "kv_self_v");
}

bool kv_init_batched(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_heads,
                     int32_t head_dim, int32_t n_layers, int32_t kv_type, int32_t n_seq) {
  if (n_seq <= 1) return kv_init(cache, backend, n_ctx, n_kv_heads, head_dim, n_layers, kv_type);
  return kv_init_impl("kv_init_batched", cache, backend, n_ctx, n_kv_heads, head_dim, n_layers,
                      kv_type, n_seq, "kv_self_k_batched", "kv_self_v_batched");
}

ggml_tensor* block_prefill(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const BlockView& view,
                           const BlockParams& params, const KvCache& cache, int32_t layer_idx,
                           int32_t n_tokens, ggml_tensor* mask, ggml_tensor* positions,
                           BlockOpts opts) {
  // The slab index comes from these two numbers: a count other than the cache's, or an
  // index outside it, would write into another sequence's or layer's keys and values.
  if (opts.n_seq < 1 || static_cast<uint32_t>(opts.n_seq) != cache.n_seq) {
    log_msg(TRANSCRIBE_LOG_ERROR, "causal_lm block_prefill: n_seq %d does not match the cache's %u", opts.n_seq,
            cache.n_seq);
    return nullptr;
  }
  if (opts.seq < 0 || opts.seq >= opts.n_seq) {
    log_msg(TRANSCRIBE_LOG_ERROR, "causal_lm block_prefill: seq %d outside [0, %d)", opts.seq, opts.n_seq);
    return nullptr;
  }
  const Shape s = shape_of(params, n_tokens, 1);
  const int64_t slab0 = opts.seq + int64_t{opts.n_seq} * layer_idx;
  return layer(ctx, gf, x, view, params, cache, s, slab0, Write::kPrefix, nullptr, n_tokens, mask,
               positions, opts.flash, opts.last_row_only);
}

ggml_tensor* block_step(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const BlockView& view,
                        const BlockParams& params, const KvCache& cache, int32_t layer_idx,
                        int32_t kv_len, ggml_tensor* mask, ggml_tensor* positions,
                        ggml_tensor* row_idx, bool flash) {
  return block_step_n(ctx, gf, x, view, params, cache, layer_idx, 1, kv_len, mask, positions, row_idx,
                      flash);
}

ggml_tensor* block_step_n(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const BlockView& view,
                          const BlockParams& params, const KvCache& cache, int32_t layer_idx,
                          int32_t n_new, int32_t kv_len, ggml_tensor* mask, ggml_tensor* positions,
                          ggml_tensor* row_idx, bool flash) {
  const Shape s = shape_of(params, n_new, 1);
  return layer(ctx, gf, x, view, params, cache, s, layer_idx, Write::kRows, row_idx, kv_len, mask,
               positions, flash, false);
}

ggml_tensor* block_prefill_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x,
                                   const BlockView& view, const BlockParams& params,
                                   const KvCache& cache, int32_t layer_idx, int32_t n_tokens,
                                   ggml_tensor* mask, ggml_tensor* positions, bool flash) {
  if (!flash) {
    log_msg(TRANSCRIBE_LOG_ERROR, "causal_lm block_prefill_batched: non-flash unsupported");
    return nullptr;
  }
  const Shape s = shape_of(params, n_tokens, cache.n_seq);
  return layer(ctx, gf, x, view, params, cache, s, int64_t{cache.n_seq} * layer_idx, Write::kPrefix,
               nullptr, n_tokens, mask, positions, true, false);
}

ggml_tensor* block_step_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x,
                                const BlockView& view, const BlockParams& params,
                                const KvCache& cache, int32_t layer_idx, int32_t kv_len,
                                ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* row_idx,
                                bool flash) {
  if (!flash) {
    log_msg(TRANSCRIBE_LOG_ERROR, "causal_lm block_step_batched: non-flash path unsupported");
    return nullptr;
  }
  const Shape s = shape_of(params, 1, cache.n_seq);
  return layer(ctx, gf, x, view, params, cache, s, int64_t{cache.n_seq} * layer_idx, Write::kRows,
               row_idx, kv_len, mask, positions, true, false);
}

void PackedGateUpHandles::free() {
  safe_buffer_free(buffer);
  if (ctx != nullptr) ggml_free(ctx);
  buffer = nullptr;
  ctx = nullptr;
}

bool pack_gate_up(ggml_backend_t backend, int32_t hidden, int32_t intermediate,
                  std::span<const GateUpEntry> entries, PackedGateUpHandles& handles,
                  const char* name) {
  if (backend == nullptr || hidden <= 0 || intermediate <= 0 || entries.empty()) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up invalid args (hidden=%d intermediate=%d n=%zu)", name,
            hidden, intermediate, entries.size());
    return false;
  }
  ggml_init_params ip{1024 + entries.size() * ggml_tensor_overhead(), nullptr, true};
  handles.ctx = ggml_init(ip);
  if (handles.ctx == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up ggml_init failed", name);
    return false;
  }
  std::vector<ggml_tensor*> packed(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const GateUpEntry& e = entries[i];
    if (e.gate == nullptr || e.up == nullptr || e.dst == nullptr) {
      log_msg(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up entry %zu has null member", name, i);
      return false;
    }
    if (e.gate->type != e.up->type) {
      log_msg(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up entry %zu gate/up type mismatch (%d vs %d)", name, i,
              static_cast<int>(e.gate->type), static_cast<int>(e.up->type));
      return false;
    }
    packed[i] = ggml_new_tensor_2d(handles.ctx, e.gate->type, hidden, int64_t{2} * intermediate);
    if (packed[i] == nullptr) {
      log_msg(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up new_tensor_2d failed at %zu", name, i);
      return false;
    }
    *e.dst = packed[i];
  }
  handles.buffer = host_pages::alloc_tensors(handles.ctx, backend);
  if (handles.buffer == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up backend buffer alloc failed", name);
    return false;
  }
  ggml_backend_buffer_set_usage(handles.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

  std::vector<uint8_t> host;
  for (size_t i = 0; i < entries.size(); ++i) {
    const size_t gate_bytes = ggml_nbytes(entries[i].gate), up_bytes = ggml_nbytes(entries[i].up);
    if (gate_bytes + up_bytes != ggml_nbytes(packed[i])) {
      log_msg(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up size mismatch (%zu vs %zu + %zu)", name,
              ggml_nbytes(packed[i]), gate_bytes, up_bytes);
      return false;
    }
    host.resize(std::max({host.size(), gate_bytes, up_bytes}));
    ggml_backend_tensor_get(entries[i].gate, host.data(), 0, gate_bytes);
    ggml_backend_tensor_set(packed[i], host.data(), 0, gate_bytes);
    ggml_backend_tensor_get(entries[i].up, host.data(), 0, up_bytes);
    ggml_backend_tensor_set(packed[i], host.data(), gate_bytes, up_bytes);
  }
  return true;
}

}  // namespace transcribe::causal_lm
