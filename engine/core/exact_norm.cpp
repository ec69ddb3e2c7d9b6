#include "engine/core/exact_norm.h"

#include <bit>
#include <cmath>
#include <cstdint>

#include "engine/core/avx2_exact.h"
#include "engine/core/exact_attention.h"
#include "ggml-backend.h"
#include "ggml.h"

// This file is compiled without floating-point contraction (CMakeLists.txt): ggml rounds
// the weight's product and the bias's sum each on its own.

namespace transcribe::exact_norm {
namespace {

bool host_f32(const ggml_tensor* t) {
  return t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) &&
         (t->buffer == nullptr || ggml_backend_buffer_is_host(t->buffer));
}

bool column_vector(const ggml_tensor* v, const ggml_tensor* x) {
  return host_f32(v) && v->ne[0] == x->ne[0] && ggml_nelements(v) == v->ne[0];
}

void norm_row(const float* x, float* out, int64_t n, const float* w, const float* b, float eps) {
  double total = 0.0;
  for (int64_t i = 0; i < n; ++i) total += static_cast<double>(x[i]);
  const float sum = static_cast<float>(total);
  const float mean = sum / static_cast<float>(n);
  double squares = 0.0;
  int64_t i = 0;
  for (; i + 7 < n; i += 8) {
    float sq[8];
    for (int k = 0; k < 8; ++k) {
      const float v = x[i + k] - mean;
      sq[k] = v * v;
    }
    // The lanes as ggml's AVX2 build adds them: the upper half onto the lower, then the
    // upper pair onto the lower, then the second onto the first.
    float half[4];
    for (int k = 0; k < 4; ++k) half[k] = sq[k + 4] + sq[k];
    const float pair0 = half[0] + half[2];
    const float pair1 = half[1] + half[3];
    squares += static_cast<double>(pair0 + pair1);
  }
  for (; i < n; ++i) {
    const float v = x[i] - mean;
    squares += static_cast<double>(v * v);
  }
  const auto variance = static_cast<float>(squares / static_cast<double>(n));
  const float scale = 1.0f / std::sqrt(variance + eps);
  for (int64_t j = 0; j < n; ++j) {
    const float y = (x[j] - mean) * scale;
    out[j] = b != nullptr ? y * w[j] + b[j] : y * w[j];
  }
}

void compute(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const ggml_tensor* x = dst->src[0];
  const auto* w = static_cast<const float*>(dst->src[1]->data);
  const float* b = dst->src[2] != nullptr ? static_cast<const float*>(dst->src[2]->data) : nullptr;
  const float eps = std::bit_cast<float>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(userdata)));
  const int64_t n = x->ne[0];
  const int64_t rows = ggml_nrows(x);
  for (int64_t r = rows * ith / nth; r < rows * (ith + 1) / nth; ++r) {
    norm_row(static_cast<const float*>(x->data) + r * n, static_cast<float*>(dst->data) + r * n, n, w, b, eps);
  }
}

ggml_tensor* ggml_form(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias, float eps) {
  ggml_tensor* y = ggml_mul(ctx, ggml_norm(ctx, x, eps), weight);
  return bias != nullptr ? ggml_add(ctx, y, bias) : y;
}

ggml_tensor* kernel_form(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias, float eps) {
  ggml_tensor* args[] = {x, weight, bias};
  void* userdata = reinterpret_cast<void*>(static_cast<uintptr_t>(std::bit_cast<uint32_t>(eps)));
  return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, bias != nullptr ? 3 : 2,
                        compute, GGML_N_TASKS_MAX, userdata);
}

// Rows of widths with and without a tail after whole eight-float steps, values of
// several magnitudes, with and without a bias, computed both ways.
bool agrees() {
  return exact_attention::computes_alike([](ggml_context* ctx) {
    exact_attention::TensorPairs pairs;
    uint32_t state = 7;
    int round = 0;
    for (const int64_t width : {288, 1152, 13, 8, 3}) {
      for (const float spread : {0.01f, 1.0f, 300.0f}) {
        ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, width, 3);
        ggml_tensor* w = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, width);
        ggml_tensor* b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, width);
        exact_attention::fill_uniform(x, state, spread);
        exact_attention::fill_uniform(w, state, 2.0f);
        exact_attention::fill_uniform(b, state, 0.5f);
        ggml_tensor* bias = ++round % 2 == 0 ? b : nullptr;
        pairs.emplace_back(ggml_form(ctx, x, w, bias, 1e-5f), kernel_form(ctx, x, w, bias, 1e-5f));
      }
    }
    return pairs;
  });
}

}  // namespace

bool takes(const ggml_tensor* x, const ggml_tensor* weight, const ggml_tensor* bias) {
  if (x == nullptr || weight == nullptr || !host_f32(x) || x->ne[0] < 1 || !column_vector(weight, x)) return false;
  if (bias != nullptr && !column_vector(bias, x)) return false;
  static const bool ok = avx2_exact::ggml_build_matches() && agrees();
  return ok;
}

ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias, float eps) {
  if (!takes(x, weight, bias)) return ggml_form(ctx, x, weight, bias, eps);
  return kernel_form(ctx, x, weight, bias, eps);
}

}  // namespace transcribe::exact_norm
