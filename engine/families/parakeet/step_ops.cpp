#include "engine/families/parakeet/step_ops.h"

#include <immintrin.h>

#include <cmath>
#include <cstdint>

#include "engine/core/f16_matvec.h"
#include "engine/core/host_tensor.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::parakeet::step_ops {
namespace {

bool in_host_memory(const ggml_tensor* t) {
  return t != nullptr && t->data != nullptr && ggml_is_contiguous(t) &&
         host_tensor::on_host(t);
}

bool is_matrix(const ggml_tensor* t, ggml_type type, int64_t k, int64_t rows) {
  return in_host_memory(t) && t->type == type && t->ne[0] == k && t->ne[1] == rows && t->ne[2] == 1 && t->ne[3] == 1;
}

bool is_vector(const ggml_tensor* t, int64_t n) {
  return in_host_memory(t) && t->type == GGML_TYPE_F32 && ggml_nelements(t) == n;
}

const uint16_t* f16_row(const ggml_tensor* w, int64_t r) {
  return reinterpret_cast<const uint16_t*>(static_cast<const char*>(w->data) + r * static_cast<int64_t>(w->nb[1]));
}

const float* f32_data(const ggml_tensor* t) { return static_cast<const float*>(t->data); }

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// This thread's even share [begin, end) of n items.
struct Share {
  int64_t begin, end;
};
Share share(int64_t n, int ith, int nth) { return {n * ith / nth, n * (ith + 1) / nth}; }

void lstm_compute(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
  const ggml_tensor* wx = dst->src[0];
  const ggml_tensor* wh = dst->src[1];
  const float* bias = f32_data(dst->src[2]);
  const float* x = f32_data(dst->src[3]);
  const float* h = f32_data(dst->src[4]);
  const float* c = f32_data(dst->src[5]);
  const int64_t hp = wx->ne[0];
  const f16_matvec::RowDot dot = f16_matvec::row_dot();
  float* h_new = static_cast<float*>(dst->data);
  float* c_new = h_new + hp;
  const auto [begin, end] = share(hp, ith, nth);
  for (int64_t u = begin; u < end; ++u) {
    float gate[4];
    for (int64_t k = 0; k < 4; ++k) {
      const int64_t r = k * hp + u;
      gate[k] = dot(f16_row(wx, r), x, hp) + dot(f16_row(wh, r), h, hp) + bias[r];
    }
    const float cell = sigmoid(gate[1]) * c[u] + sigmoid(gate[0]) * std::tanh(gate[2]);
    c_new[u] = cell;
    h_new[u] = sigmoid(gate[3]) * std::tanh(cell);
  }
}

#define STEP_AVX2 __attribute__((target("avx2,fma")))

// An F32 row by an F32 column: eight values to a register, four sums.
STEP_AVX2 float dot_f32(const float* a, const float* x, int64_t k) {
  __m256 s[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
  int64_t i = 0;
  for (; i + 32 <= k; i += 32) {
    for (int j = 0; j < 4; ++j) s[j] = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8 * j), _mm256_loadu_ps(x + i + 8 * j), s[j]);
  }
  for (; i + 8 <= k; i += 8) s[0] = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(x + i), s[0]);
  const __m256 all = _mm256_add_ps(_mm256_add_ps(s[0], s[1]), _mm256_add_ps(s[2], s[3]));
  __m128 q = _mm_add_ps(_mm256_castps256_ps128(all), _mm256_extractf128_ps(all, 1));
  q = _mm_add_ps(q, _mm_movehl_ps(q, q));
  q = _mm_add_ss(q, _mm_movehdup_ps(q));
  float sum = _mm_cvtss_f32(q);
  for (; i < k; ++i) sum += a[i] * x[i];
  return sum;
}

template <Activation A>
void joint_hidden_compute(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
  const ggml_tensor* w = dst->src[0];
  const float* b = f32_data(dst->src[1]);
  const float* p = f32_data(dst->src[2]);
  const float* e = f32_data(dst->src[3]);
  const int64_t k = w->ne[0];
  float* out = static_cast<float*>(dst->data);
  const auto [begin, end] = share(w->ne[1], ith, nth);
  for (int64_t r = begin; r < end; ++r) {
    const float z = e[r] + (dot_f32(f32_data(w) + r * k, p, k) + b[r]);
    if constexpr (A == Activation::relu) {
      out[r] = z > 0.0f ? z : 0.0f;
    } else if constexpr (A == Activation::sigmoid) {
      out[r] = sigmoid(z);
    } else {
      out[r] = std::tanh(z);
    }
  }
}

void affine_compute(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
  const ggml_tensor* w = dst->src[0];
  const float* b = f32_data(dst->src[1]);
  const float* x = f32_data(dst->src[2]);
  const int64_t k = w->ne[0];
  const f16_matvec::RowDot dot = f16_matvec::row_dot();
  float* out = static_cast<float*>(dst->data);
  const auto [begin, end] = share(w->ne[1], ith, nth);
  for (int64_t r = begin; r < end; ++r) out[r] = dot(f16_row(w, r), x, k) + b[r];
}

}  // namespace

bool takes_lstm(const ggml_tensor* wx, const ggml_tensor* wh, const ggml_tensor* bias) {
  if (wx == nullptr || f16_matvec::row_dot() == nullptr) return false;
  const int64_t hp = wx->ne[0];
  return hp > 0 && is_matrix(wx, GGML_TYPE_F16, hp, 4 * hp) && is_matrix(wh, GGML_TYPE_F16, hp, 4 * hp) &&
         is_vector(bias, 4 * hp);
}

ggml_tensor* lstm_cell(ggml_context* ctx, ggml_tensor* wx, ggml_tensor* wh, ggml_tensor* bias, ggml_tensor* x,
                       ggml_tensor* h, ggml_tensor* c) {
  ggml_tensor* args[] = {wx, wh, bias, x, h, c};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, wx->ne[0], 2, 1, 1, args, 6, lstm_compute, GGML_N_TASKS_MAX, nullptr);
}

bool takes_joint_hidden(const ggml_tensor* w, const ggml_tensor* b) {
  if (w == nullptr || f16_matvec::row_dot() == nullptr) return false;
  return w->ne[0] > 0 && w->ne[1] > 0 && is_matrix(w, GGML_TYPE_F32, w->ne[0], w->ne[1]) && is_vector(b, w->ne[1]);
}

ggml_tensor* joint_hidden(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* p, ggml_tensor* e,
                          Activation act) {
  ggml_tensor* args[] = {w, b, p, e};
  const ggml_custom_op_t op = act == Activation::relu      ? joint_hidden_compute<Activation::relu>
                              : act == Activation::sigmoid ? joint_hidden_compute<Activation::sigmoid>
                                                           : joint_hidden_compute<Activation::tanh>;
  return ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], 1, 1, 1, args, 4, op, GGML_N_TASKS_MAX, nullptr);
}

bool takes_affine(const ggml_tensor* w, const ggml_tensor* b) {
  if (w == nullptr || f16_matvec::row_dot() == nullptr) return false;
  return w->ne[0] > 0 && w->ne[1] > 0 && is_matrix(w, GGML_TYPE_F16, w->ne[0], w->ne[1]) && is_vector(b, w->ne[1]);
}

ggml_tensor* affine(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
  ggml_tensor* args[] = {w, b, x};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], 1, 1, 1, args, 3, affine_compute, GGML_N_TASKS_MAX, nullptr);
}

}  // namespace transcribe::parakeet::step_ops
