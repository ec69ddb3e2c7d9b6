#include "engine/core/frame_conv.h"

#include <algorithm>
#include <cstdint>

#include "engine/core/avx512.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::frame_conv {
namespace {

using avx512::first_lanes;

#define FRAME_CONV_AVX512 __attribute__((target("avx512f,fma")))

constexpr int64_t kLanes = 16;

// Output frames [t0, t0 + 16) of one channel: each tap adds its weight times the frames it
// reads, the frames before 0 and from T on reading as zeros (their lanes are not loaded).
FRAME_CONV_AVX512 void one_channel(const float* src, int64_t t_in, const float* w, int64_t taps, int64_t pad,
                                   float* dst, int64_t t_out) {
  for (int64_t t0 = 0; t0 < t_out; t0 += kLanes) {
    __m512 acc = _mm512_setzero_ps();
    for (int64_t k = 0; k < taps; ++k) {
      const int64_t first = t0 + k - pad;  // the input frame of lane 0
      const __m512 wk = _mm512_set1_ps(w[k]);
      __m512 v;
      if (first >= 0 && first + kLanes <= t_in) {
        v = _mm512_loadu_ps(src + first);
      } else {
        // Lanes whose frame lies in [0, t_in): a masked load touches no other memory.
        const int64_t lo = std::max<int64_t>(0, -first), hi = std::min<int64_t>(kLanes, t_in - first);
        const __mmask16 m = static_cast<__mmask16>(first_lanes(hi) & ~first_lanes(lo));
        v = m == 0 ? _mm512_setzero_ps() : _mm512_maskz_loadu_ps(m, src + first);
      }
      acc = _mm512_fmadd_ps(wk, v, acc);
    }
    _mm512_mask_storeu_ps(dst + t0, first_lanes(t_out - t0), acc);
  }
}

// ggml's custom-operation entry: threads take the (channel, item) rows in turn.
FRAME_CONV_AVX512 void compute(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const ggml_tensor* kernel = dst->src[0];
  const ggml_tensor* x = dst->src[1];
  const auto pad = static_cast<int64_t>(reinterpret_cast<intptr_t>(userdata));
  const int64_t taps = kernel->ne[0], t_in = x->ne[0], channels = x->ne[1], t_out = dst->ne[0];
  const int64_t rows = channels * x->ne[2];
  for (int64_t r = ith; r < rows; r += nth) {
    const int64_t c = r % channels, b = r / channels;
    const auto* src = reinterpret_cast<const float*>(static_cast<const char*>(x->data) + c * x->nb[1] + b * x->nb[2]);
    const auto* w = reinterpret_cast<const float*>(static_cast<const char*>(kernel->data) + c * kernel->nb[3]);
    auto* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + c * dst->nb[1] + b * dst->nb[2]);
    one_channel(src, t_in, w, taps, pad, out, t_out);
  }
}

#define FRAME_CONV_AVX2 __attribute__((target("avx2,fma")))

// Lanes [lo, hi) of eight set, as AVX2's masked loads and stores take them.
FRAME_CONV_AVX2 inline __m256i lanes_between(int64_t lo, int64_t hi) {
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i from = _mm256_set1_epi32(static_cast<int32_t>(lo)), to = _mm256_set1_epi32(static_cast<int32_t>(hi));
  // lo <= lane < hi
  return _mm256_andnot_si256(_mm256_cmpgt_epi32(from, lane), _mm256_cmpgt_epi32(to, lane));
}

// The same on a CPU with AVX2 alone, eight frames a step.
FRAME_CONV_AVX2 void one_channel_avx2(const float* src, int64_t t_in, const float* w, int64_t taps, int64_t pad,
                                      float* dst, int64_t t_out) {
  constexpr int64_t lanes = 8;
  for (int64_t t0 = 0; t0 < t_out; t0 += lanes) {
    __m256 acc = _mm256_setzero_ps();
    for (int64_t k = 0; k < taps; ++k) {
      const int64_t first = t0 + k - pad;
      const __m256 wk = _mm256_set1_ps(w[k]);
      __m256 v;
      if (first >= 0 && first + lanes <= t_in) {
        v = _mm256_loadu_ps(src + first);
      } else {
        const int64_t lo = std::max<int64_t>(0, -first), hi = std::min<int64_t>(lanes, t_in - first);
        // A masked-out lane reads nothing, so the address of a frame outside is never touched.
        v = lo >= hi ? _mm256_setzero_ps() : _mm256_maskload_ps(src + first, lanes_between(lo, hi));
      }
      acc = _mm256_fmadd_ps(wk, v, acc);
    }
    if (t0 + lanes <= t_out) {
      _mm256_storeu_ps(dst + t0, acc);
    } else {
      _mm256_maskstore_ps(dst + t0, lanes_between(0, t_out - t0), acc);
    }
  }
}

FRAME_CONV_AVX2 void compute_avx2(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const ggml_tensor* kernel = dst->src[0];
  const ggml_tensor* x = dst->src[1];
  const auto pad = static_cast<int64_t>(reinterpret_cast<intptr_t>(userdata));
  const int64_t taps = kernel->ne[0], t_in = x->ne[0], channels = x->ne[1], t_out = dst->ne[0];
  const int64_t rows = channels * x->ne[2];
  for (int64_t r = ith; r < rows; r += nth) {
    const int64_t c = r % channels, b = r / channels;
    const auto* src = reinterpret_cast<const float*>(static_cast<const char*>(x->data) + c * x->nb[1] + b * x->nb[2]);
    const auto* w = reinterpret_cast<const float*>(static_cast<const char*>(kernel->data) + c * kernel->nb[3]);
    auto* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + c * dst->nb[1] + b * dst->nb[2]);
    one_channel_avx2(src, t_in, w, taps, pad, out, t_out);
  }
}

bool cpu_runs_avx512() {
  static const bool ok = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma");
  }();
  return ok;
}

bool cpu_runs_avx2() {
  static const bool ok = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return ok;
}

bool cpu_runs_it() { return cpu_runs_avx512() || cpu_runs_avx2(); }

bool host_f32(const ggml_tensor* t) {
  return t->type == GGML_TYPE_F32 && (t->buffer == nullptr || ggml_backend_buffer_is_host(t->buffer));
}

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
                        cpu_runs_avx512() ? compute : compute_avx2, GGML_N_TASKS_MAX, pad);
}

}  // namespace transcribe::frame_conv
