#include "engine/families/moonshine/group_norm.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/core/host_tensor.h"
#include "ggml-backend.h"

namespace transcribe::moonshine {
namespace {

using host_tensor::host_f32;

// ggml sums every row of the group in double, element after element, then adds the rows'
// sums one after another; the rows' own sums do not depend on each other, so threads
// take whole rows and the one chain through the rows stays.
constexpr int64_t kFloatsPerSum = sizeof(double) / sizeof(float);

struct Share {
  int64_t first, last;
};
Share rows_of(int64_t rows, int ith, int nth) { return {rows * ith / nth, rows * (ith + 1) / nth}; }

// Four rows' sums side by side: four chains of additions, each in ggml's order.
template <class Value>
void row_sums(const float* x, int64_t width, Share s, double* sums, Value value) {
  int64_t r = s.first;
  for (; r + 3 < s.last; r += 4) {
    const float* x0 = x + r * width;
    double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
    for (int64_t i = 0; i < width; ++i) {
      a0 += value(x0[i]);
      a1 += value(x0[width + i]);
      a2 += value(x0[2 * width + i]);
      a3 += value(x0[3 * width + i]);
    }
    sums[r] = a0;
    sums[r + 1] = a1;
    sums[r + 2] = a2;
    sums[r + 3] = a3;
  }
  for (; r < s.last; ++r) {
    double a = 0.0;
    for (int64_t i = 0; i < width; ++i) a += value(x[r * width + i]);
    sums[r] = a;
  }
}

double chained(const double* sums, int64_t rows) {
  double total = 0.0;
  for (int64_t r = 0; r < rows; ++r) total += sums[r];
  return total;
}

// The first two nodes' outputs hold one double per row (the rows' sums), the second's
// then the matrix.
double* sums_of(const ggml_tensor* t) { return static_cast<double*>(t->data); }
float* matrix_of(const ggml_tensor* t, int64_t rows) {
  return reinterpret_cast<float*>(static_cast<double*>(t->data) + rows);
}

// Node 1: x as it is, and each row's sum.
void sum_rows(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
  const ggml_tensor* x = dst->src[0];
  const int64_t width = x->ne[0], rows = x->ne[1];
  const auto* in = static_cast<const float*>(x->data);
  row_sums(in, width, rows_of(rows, ith, nth), sums_of(dst), [](float v) { return static_cast<double>(v); });
}

// Node 2: y = x - mean, and each row's sum of y's squares (each square rounded to float).
void centre_rows(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
  const ggml_tensor* x = dst->src[0];
  const int64_t width = x->ne[0], rows = x->ne[1], n = width * rows;
  const auto mean = static_cast<float>(chained(sums_of(dst->src[1]), rows) / static_cast<double>(n));
  const Share s = rows_of(rows, ith, nth);
  const auto* in = static_cast<const float*>(x->data);
  float* out = matrix_of(dst, rows);
  for (int64_t i = s.first * width; i < s.last * width; ++i) out[i] = in[i] - mean;
  row_sums(out, width, s, sums_of(dst), [](float v) { return static_cast<double>(v * v); });
}

// Node 3, in place over node 2's matrix: y times 1 / sqrt(variance + eps), then times the
// weight, then plus the bias, each rounded as ggml's separate passes round it.
void scale_rows(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const auto* w = static_cast<const float*>(dst->src[1]->data);
  const auto* b = static_cast<const float*>(dst->src[2]->data);
  float eps = 0.0f;
  const auto bits = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(userdata));
  std::memcpy(&eps, &bits, sizeof eps);
  const int64_t width = dst->src[1]->ne[0], rows = dst->ne[0] / (width + kFloatsPerSum), n = width * rows;
  const auto variance = static_cast<float>(chained(sums_of(dst), rows) / static_cast<double>(n));
  const float scale = 1.0f / std::sqrt(variance + eps);
  const Share s = rows_of(rows, ith, nth);
  float* y = matrix_of(dst, rows);
  for (int64_t r = s.first; r < s.last; ++r) {
    for (int64_t i = 0; i < width; ++i) {
      const float v = y[r * width + i] * scale;
      const float vw = v * w[i];
      y[r * width + i] = vw + b[i];
    }
  }
}

// Floats for one double per row, then `elements`.
int64_t with_sums(int64_t elements, int64_t rows) { return rows * kFloatsPerSum + elements; }

}  // namespace

ggml_tensor* group_norm_affine(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias, float eps) {
  const int64_t c = x->ne[0], t = ggml_nrows(x);
  if (!host_f32(x) || !host_f32(weight) || !host_f32(bias) || x->ne[2] != 1 || x->ne[3] != 1 ||
      ggml_nelements(weight) != c || ggml_nelements(bias) != c || weight->ne[0] != c || bias->ne[0] != c) {
    ggml_tensor* whole = ggml_is_contiguous(x) ? x : ggml_cont(ctx, x);
    ggml_tensor* y = ggml_group_norm(ctx, ggml_reshape_4d(ctx, whole, c, t, 1, 1), 1, eps);
    return ggml_add(ctx, ggml_mul(ctx, ggml_reshape_2d(ctx, y, c, t), weight), bias);
  }
  ggml_tensor* in[] = {x};
  ggml_tensor* sums = ggml_custom_4d(ctx, GGML_TYPE_F32, with_sums(0, t), 1, 1, 1, in, 1, sum_rows, GGML_N_TASKS_MAX,
                                     nullptr);
  ggml_tensor* centre_args[] = {x, sums};
  ggml_tensor* centred = ggml_custom_4d(ctx, GGML_TYPE_F32, with_sums(c * t, t), 1, 1, 1, centre_args, 2, centre_rows,
                                        GGML_N_TASKS_MAX, nullptr);
  uint32_t bits = 0;
  std::memcpy(&bits, &eps, sizeof bits);
  ggml_tensor* scale_args[] = {weight, bias};
  ggml_tensor* scaled = ggml_custom_inplace(ctx, centred, scale_args, 2, scale_rows, GGML_N_TASKS_MAX,
                                            reinterpret_cast<void*>(static_cast<uintptr_t>(bits)));
  return ggml_view_2d(ctx, scaled, c, t, static_cast<size_t>(c) * sizeof(float), static_cast<size_t>(t) * sizeof(double));
}

}  // namespace transcribe::moonshine
