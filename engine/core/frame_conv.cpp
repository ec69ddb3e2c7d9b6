#include "engine/core/frame_conv.h"

#include <algorithm>
#include <cstdint>

#include "engine/core/host_tensor.h"
#include "engine/core/simd.h"
#include "ggml-backend.h"
#include "ggml.h"

#define SIMD_BODY "engine/core/frame_conv_simd.h"
#define SIMD_AVX512_TARGET __attribute__((target("avx512f,fma")))
#define SIMD_AVX2_TARGET __attribute__((target("avx2,fma")))
#include "engine/core/simd_forms.h"

namespace transcribe::frame_conv {
namespace {

bool cpu_runs_it() { return simd::cpu_runs_avx512() || simd::cpu_runs_avx2(); }

bool host_f32(const ggml_tensor* t) { return t->type == GGML_TYPE_F32 && host_tensor::on_host(t); }

}  // namespace

bool takes(const ggml_tensor* kernel, const ggml_tensor* x, int padding) {
  if (kernel == nullptr || x == nullptr || padding < 0) return false;
  if (!host_f32(kernel) || !host_f32(x)) return false;
  // Kernel rows of K contiguous taps, one per channel; frames contiguous in each row.
  if (kernel->ne[0] < 1 || kernel->ne[1] != 1 || kernel->ne[2] != 1 || kernel->ne[3] != x->ne[1]) return false;
  if (kernel->nb[0] != sizeof(float) || x->nb[0] != sizeof(float) || x->ne[3] != 1) return false;
  if (x->ne[0] + 2 * padding - kernel->ne[0] + 1 < 1) return false;
  return cpu_runs_it();
}

ggml_tensor* depthwise(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int padding) {
  const int64_t t = x->ne[0], c = x->ne[1], batch = x->ne[2];
  if (!takes(kernel, x, padding)) {
    ggml_tensor* y = ggml_conv_2d_dw_direct(ctx, kernel, ggml_reshape_4d(ctx, x, t, 1, c, batch), 1, 1, padding, 0, 1, 1);
    return ggml_reshape_3d(ctx, y, y->ne[0], c, batch);
  }
  ggml_tensor* args[] = {kernel, x};
  void* pad = reinterpret_cast<void*>(static_cast<intptr_t>(padding));
  return ggml_custom_4d(ctx, GGML_TYPE_F32, t + 2 * padding - kernel->ne[0] + 1, c, batch, 1, args, 2,
                        simd::cpu_runs_avx512() ? avx512::compute : avx2::compute, GGML_N_TASKS_MAX, pad);
}

}  // namespace transcribe::frame_conv
