#include "engine/families/whisper/step_fused.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/core/f16_matvec.h"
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
         t->data != nullptr && (t->buffer == nullptr || ggml_backend_buffer_is_host(t->buffer));
}

bool host_f16_matrix(const ggml_tensor* t) {
  return t != nullptr && t->type == GGML_TYPE_F16 && t->ne[2] == 1 && t->ne[3] == 1 && ggml_is_contiguous(t) &&
         t->data != nullptr && (t->buffer == nullptr || ggml_backend_buffer_is_host(t->buffer));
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

}  // namespace

bool step_fused_fits(const weights::Affine& norm, std::initializer_list<weights::Affine> layers) {
  if (f16_matvec::row_dot() == nullptr || layers.size() < 1 || layers.size() > kMaxLayers) return false;
  const int64_t d = layers.begin()->w != nullptr ? layers.begin()->w->ne[0] : 0;
  if (!host_f32_vector(norm.w, d) || !host_f32_vector(norm.b, d)) return false;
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
