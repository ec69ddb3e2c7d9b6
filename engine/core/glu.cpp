#include "engine/core/glu.h"

#include <cmath>
#include <cstdint>

#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::glu {
namespace {

void compute(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
  const ggml_tensor* x = dst->src[0];
  const int64_t c2 = x->ne[0], c = c2 / 2, t = x->ne[1], rows = c * x->ne[2];
  const auto* in = static_cast<const float*>(x->data);
  auto* out = static_cast<float*>(dst->data);
  // A run of channels at a time: each frame's values of the run sit in one or two cache
  // lines, which stay cached while the run's output rows are written frame by frame.
  for (int64_t r = rows * ith / nth; r < rows * (ith + 1) / nth; ++r) {
    const int64_t ch = r % c, b = r / c;
    const float* a = in + b * c2 * t + ch;
    float* y = out + r * t;
    for (int64_t f = 0; f < t; ++f) {
      const float g = a[f * c2 + c];
      y[f] = a[f * c2] * (1.0f / (1.0f + std::exp(-g)));
    }
  }
}

}  // namespace

bool takes(const ggml_tensor* x) {
  return x != nullptr && x->type == GGML_TYPE_F32 && ggml_is_contiguous(x) && x->ne[0] % 2 == 0 && x->ne[0] > 0 &&
         x->ne[3] == 1 && (x->buffer == nullptr || ggml_backend_buffer_is_host(x->buffer));
}

ggml_tensor* frames_first(ggml_context* ctx, ggml_tensor* x) {
  const int64_t c = x->ne[0] / 2;
  if (!takes(x)) {
    ggml_tensor* a = ggml_view_3d(ctx, x, c, x->ne[1], x->ne[2], x->nb[1], x->nb[2], 0);
    ggml_tensor* g = ggml_view_3d(ctx, x, c, x->ne[1], x->ne[2], x->nb[1], x->nb[2], c * x->nb[0]);
    ggml_tensor* y = ggml_mul(ctx, ggml_cont(ctx, a), ggml_sigmoid(ctx, ggml_cont(ctx, g)));
    return ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3));
  }
  return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[1], c, x->ne[2], 1, &x, 1, compute, GGML_N_TASKS_MAX, nullptr);
}

}  // namespace transcribe::glu
