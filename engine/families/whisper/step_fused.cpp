#include "engine/families/whisper/step_fused.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/core/avx512.h"
#include "engine/core/f16_matvec.h"
#include "engine/core/host_tensor.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::whisper {
namespace {

constexpr float kNormEps = 1e-5f;
constexpr int kMaxLayers = 3;

// What a node does, carried in the bits of its user pointer (the graph may outlive
// anything we own): the number of matrices, which of them have a bias, and the flags.
enum : uintptr_t {
  kHasNorm = 1u << 0,
  kGelu = 1u << 1,
  kResidual = 1u << 2,
  kBiasShift = 4,   // three bits, one per matrix
  kCountShift = 8,  // two bits
};

bool host_f32_vector(const ggml_tensor* t, int64_t n) {
  return t != nullptr && t->type == GGML_TYPE_F32 && ggml_nelements(t) == n && ggml_is_contiguous(t) &&
         t->data != nullptr && host_tensor::on_host(t);
}

bool host_f16_matrix(const ggml_tensor* t) {
  return t != nullptr && t->type == GGML_TYPE_F16 && t->ne[2] == 1 && t->ne[3] == 1 && ggml_is_contiguous(t) &&
         t->data != nullptr && host_tensor::on_host(t);
}

// The layer norm of x [n] into y, as ggml_norm, ggml_mul and ggml_add compute it.
void layer_norm(const float* x, const float* w, const float* b, int64_t n, float* y) {
  double sum = 0;
  for (int64_t i = 0; i < n; ++i) sum += x[i];
  const auto mean = static_cast<float>(sum / static_cast<double>(n));
  double sq = 0;
  for (int64_t i = 0; i < n; ++i) {
    y[i] = x[i] - mean;
    sq += static_cast<double>(y[i]) * y[i];
  }
  const float scale = 1.0f / std::sqrt(static_cast<float>(sq / static_cast<double>(n)) + kNormEps);
  for (int64_t i = 0; i < n; ++i) y[i] = y[i] * scale * w[i] + b[i];
}

float gelu_erf(float x) { return 0.5f * x * (1.0f + std::erf(x * 0.70710678118654752440f)); }

// Each thread takes one even share of all the matrices' rows.
void compute(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const auto bits = reinterpret_cast<uintptr_t>(userdata);
  const f16_matvec::RowDot dot = f16_matvec::row_dot();
  int src = 0;
  const ggml_tensor* x = dst->src[src++];
  const int64_t k = x->ne[0];
  const auto* col = static_cast<const float*>(x->data);
  thread_local std::vector<float> normed;
  if ((bits & kHasNorm) != 0) {
    const ggml_tensor* w = dst->src[src++];
    const ggml_tensor* b = dst->src[src++];
    normed.resize(static_cast<size_t>(k));
    layer_norm(col, static_cast<const float*>(w->data), static_cast<const float*>(b->data), k, normed.data());
    col = normed.data();
  }
  const int count = static_cast<int>((bits >> kCountShift) & 3u);
  const ggml_tensor* mats[kMaxLayers] = {};
  const float* biases[kMaxLayers] = {};
  for (int i = 0; i < count; ++i) {
    mats[i] = dst->src[src++];
    if (((bits >> (kBiasShift + i)) & 1u) != 0) biases[i] = static_cast<const float*>(dst->src[src++]->data);
  }
  const float* residual = (bits & kResidual) != 0 ? static_cast<const float*>(dst->src[src]->data) : nullptr;
  const int64_t rows = dst->ne[0];
  const int64_t begin = rows * ith / nth, end = rows * (ith + 1) / nth;
  auto* out = static_cast<float*>(dst->data);
  int64_t first = 0;  // the first output row of matrix i
  for (int i = 0; i < count; ++i) {
    const ggml_tensor* m = mats[i];
    const int64_t last = first + m->ne[1];
    for (int64_t r = std::max(begin, first); r < std::min(end, last); ++r) {
      const int64_t row = r - first;
      const auto* a = reinterpret_cast<const uint16_t*>(static_cast<const char*>(m->data) + row * m->nb[1]);
      float y = dot(a, col, k);
      if (biases[i] != nullptr) y = y + biases[i][row];
      if ((bits & kGelu) != 0) y = gelu_erf(y);
      if (residual != nullptr) y = residual[r] + y;
      out[r] = y;
    }
    first = last;
  }
}

ggml_tensor* fused(ggml_context* ctx, ggml_tensor* x, const weights::Affine* norm,
                   std::initializer_list<weights::Affine> layers, bool gelu, ggml_tensor* residual) {
  ggml_tensor* args[GGML_MAX_SRC];
  int n = 0;
  uintptr_t bits = static_cast<uintptr_t>(layers.size()) << kCountShift;
  args[n++] = x;
  if (norm != nullptr) {
    bits |= kHasNorm;
    args[n++] = norm->w;
    args[n++] = norm->b;
  }
  int64_t rows = 0, i = 0;
  for (const weights::Affine& l : layers) {
    args[n++] = l.w;
    if (l.b != nullptr) {
      bits |= uintptr_t{1} << (kBiasShift + i);
      args[n++] = l.b;
    }
    rows += l.w->ne[1];
    ++i;
  }
  if (gelu) bits |= kGelu;
  if (residual != nullptr) {
    bits |= kResidual;
    args[n++] = residual;
  }
  return ggml_custom_4d(ctx, GGML_TYPE_F32, rows, 1, 1, 1, args, n, compute, GGML_N_TASKS_MAX,
                        reinterpret_cast<void*>(bits));
}

constexpr int64_t kMaxHeadDim = 128;

// o += p v for n F16 values (n a multiple of 8). Every CPU that runs the one-column kernel
// has AVX2, F16C and FMA.
__attribute__((target("avx2,f16c,fma"))) void add_scaled(const ggml_fp16_t* v, float p, float* o, int64_t n) {
  const __m256 pv = _mm256_set1_ps(p);
  for (int64_t j = 0; j < n; j += 8) {
    const __m256 x = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + j)));
    _mm256_storeu_ps(o + j, _mm256_fmadd_ps(x, pv, _mm256_loadu_ps(o + j)));
  }
}

// Heads in turn across the threads; thread 0 also stores the new key and value rows,
// which no thread reads from the cache in this node.
void self_attention(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const auto heads = static_cast<int64_t>(reinterpret_cast<uintptr_t>(userdata));
  const ggml_tensor* qkv = dst->src[0];
  ggml_tensor* k = dst->src[1];
  ggml_tensor* v = dst->src[2];
  const int64_t pos = *static_cast<const int64_t*>(dst->src[3]->data);
  const ggml_tensor* mask = dst->src[4];
  const int64_t d = k->ne[0], hd = d / heads, capacity = mask->ne[0];
  const auto* q = static_cast<const float*>(qkv->data);
  const f16_matvec::RowDot dot = f16_matvec::row_dot();
  auto row = [](ggml_tensor* t, int64_t r) {
    return reinterpret_cast<ggml_fp16_t*>(static_cast<char*>(t->data) + r * static_cast<int64_t>(t->nb[1]));
  };
  if (ith == 0) {
    ggml_fp32_to_fp16_row(q + d, row(k, pos), d);
    ggml_fp32_to_fp16_row(q + 2 * d, row(v, pos), d);
  }
  const auto* m = static_cast<const ggml_fp16_t*>(mask->data);
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  thread_local std::vector<float> scores, visible;
  scores.resize(static_cast<size_t>(capacity));
  visible.resize(static_cast<size_t>(capacity));
  ggml_fp16_to_fp32_row(m, visible.data(), capacity);
  auto* out = static_cast<float*>(dst->data);
  for (int64_t h = ith; h < heads; h += nth) {
    ggml_fp16_t new_k[kMaxHeadDim], new_v[kMaxHeadDim];
    ggml_fp32_to_fp16_row(q + d + h * hd, new_k, hd);
    ggml_fp32_to_fp16_row(q + 2 * d + h * hd, new_v, hd);
    auto key = [&](int64_t t) { return t == pos ? new_k : row(k, t) + h * hd; };
    auto value = [&](int64_t t) { return t == pos ? new_v : row(v, t) + h * hd; };
    float top = -INFINITY;
    for (int64_t t = 0; t < capacity; ++t) {
      const float mv = visible[static_cast<size_t>(t)];
      scores[static_cast<size_t>(t)] = mv == -INFINITY ? -INFINITY : dot(key(t), q + h * hd, hd) * scale + mv;
      top = std::max(top, scores[static_cast<size_t>(t)]);
    }
    float o[kMaxHeadDim] = {};
    float sum = 0.0f;
    for (int64_t t = 0; t < capacity; ++t) {
      if (scores[static_cast<size_t>(t)] == -INFINITY) continue;
      const float p = std::exp(scores[static_cast<size_t>(t)] - top);
      sum += p;
      add_scaled(value(t), p, o, hd);
    }
    for (int64_t j = 0; j < hd; ++j) out[h * hd + j] = sum > 0.0f ? o[j] / sum : 0.0f;
  }
}

bool host_f16_rows(const ggml_tensor* t, int64_t d) {
  return t != nullptr && t->type == GGML_TYPE_F16 && t->ne[0] == d && t->ne[2] == 1 && t->ne[3] == 1 &&
         t->nb[0] == sizeof(ggml_fp16_t) && t->data != nullptr &&
         host_tensor::on_host(t);
}

}  // namespace

bool step_self_attention_fits(const ggml_tensor* k, const ggml_tensor* v, int64_t head_dim, int64_t heads) {
  if (f16_matvec::row_dot() == nullptr || head_dim < 8 || head_dim > kMaxHeadDim || head_dim % 8 != 0 || heads < 1) {
    return false;
  }
  const int64_t d = head_dim * heads;
  return host_f16_rows(k, d) && host_f16_rows(v, d) && k->ne[1] == v->ne[1];
}

ggml_tensor* step_self_attention(ggml_context* ctx, ggml_tensor* qkv, ggml_tensor* k, ggml_tensor* v,
                                 ggml_tensor* kv_idx, ggml_tensor* mask, int64_t heads) {
  ggml_tensor* args[] = {qkv, k, v, kv_idx, mask};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, k->ne[0], 1, 1, 1, args, 5, self_attention, GGML_N_TASKS_MAX,
                        reinterpret_cast<void*>(static_cast<uintptr_t>(heads)));
}

bool step_fused_fits(const weights::Affine& norm, std::initializer_list<weights::Affine> layers) {
  if (f16_matvec::row_dot() == nullptr || layers.size() < 1 || layers.size() > kMaxLayers) return false;
  const int64_t d = layers.begin()->w != nullptr ? layers.begin()->w->ne[0] : 0;
  const bool no_norm = norm.w == nullptr && norm.b == nullptr;
  if (!no_norm && (!host_f32_vector(norm.w, d) || !host_f32_vector(norm.b, d))) return false;
  for (const weights::Affine& l : layers) {
    if (!host_f16_matrix(l.w) || l.w->ne[0] != d) return false;
    if (l.b != nullptr && !host_f32_vector(l.b, l.w->ne[1])) return false;
  }
  return true;
}

ggml_tensor* step_norm_products(ggml_context* ctx, ggml_tensor* x, const weights::Affine& norm,
                                std::initializer_list<weights::Affine> layers, bool gelu) {
  return fused(ctx, x, &norm, layers, gelu, nullptr);
}

ggml_tensor* step_product_residual(ggml_context* ctx, ggml_tensor* x, const weights::Affine& layer,
                                   ggml_tensor* residual) {
  return fused(ctx, x, nullptr, {layer}, false, residual);
}

}  // namespace transcribe::whisper
