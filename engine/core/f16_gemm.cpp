#include "engine/core/f16_gemm.h"

#include "engine/core/host_tensor.h"
#include "engine/core/simd.h"  // the intrinsics, with the target-attribute warnings quiet

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace transcribe::f16_gemm {
namespace {

#define GEMM_AVX2 __attribute__((target("avx2,f16c,fma")))

// A panel: sixteen rows of the matrix (two registers of eight) by up to kDepth values,
// widened to F32 and stored value by value, sixteen rows at a time: 16 KiB, which the
// first-level cache holds while every column passes over it.
constexpr int64_t kPanelRows = 16;
constexpr int64_t kDepth = 256;
// Columns per tile: sixteen rows by six columns is twelve sums, which with the two rows'
// registers and the column's broadcast fill fifteen of AVX2's sixteen registers.
constexpr int kTileColumns = 6;

// Where the columns are: column j's k values start at at(j). A column index runs over
// x's dimensions 1 to 3, as ggml_mul_mat broadcasts a two-dimensional matrix over them.
struct Columns {
  const char* base;
  int64_t ne1, ne2;
  size_t nb1, nb2, nb3;
  const float* at(int64_t j) const {
    const int64_t i1 = j % ne1, i2 = (j / ne1) % ne2, i3 = j / (ne1 * ne2);
    return reinterpret_cast<const float*>(base + static_cast<size_t>(i1) * nb1 + static_cast<size_t>(i2) * nb2 +
                                          static_cast<size_t>(i3) * nb3);
  }
};

GEMM_AVX2 inline void transpose8(__m256 r[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
  r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
  r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// Eight values of a row as F32: F16 widened, F32 as they are.
GEMM_AVX2 inline __m256 eight_values(const ggml_fp16_t* p) { return simd::avx2::load_f16(p); }
GEMM_AVX2 inline __m256 eight_values(const float* p) { return _mm256_loadu_ps(p); }
GEMM_AVX2 inline float value(ggml_fp16_t v) { return _cvtsh_ss(v); }
GEMM_AVX2 inline float value(float v) { return v; }

// Turns rows [0, mr) and values [0, kc) of w (F16, widened, or F32) into
// panel[i * 16 + r]; rows from mr to 16 are zeros, so a tile always multiplies sixteen
// rows.
template <class T>
GEMM_AVX2 void pack(const T* w, int64_t ldw, int64_t mr, int64_t kc, float* panel) {
  int64_t i = 0;
  if (mr == kPanelRows) {
    for (; i + 8 <= kc; i += 8) {
#pragma GCC unroll 2
      for (int64_t half = 0; half < 2; ++half) {
        // Unrolled, so the eight rows stay in registers.
        __m256 r[8];
#pragma GCC unroll 8
        for (int64_t q = 0; q < 8; ++q) r[q] = eight_values(w + (half * 8 + q) * ldw + i);
        transpose8(r);
#pragma GCC unroll 8
        for (int64_t q = 0; q < 8; ++q) _mm256_store_ps(panel + (i + q) * kPanelRows + half * 8, r[q]);
      }
    }
  }
  for (; i < kc; ++i) {
    float* dst = panel + i * kPanelRows;
    for (int64_t r = 0; r < kPanelRows; ++r) dst[r] = r < mr ? value(w[r * ldw + i]) : 0.0f;
  }
}

// Sixteen rows by NR columns over kc values: out[j * ldo + r] (+)= sum over i of
// panel[i * 16 + r] * cols[i * 6 + j]. The first block of values starts the sums at zero,
// later ones continue from what out holds, so every sum is one chain of fused
// multiply-adds in the values' order.
template <int NR>
GEMM_AVX2 void full_tile(const float* panel, const float* cols, int64_t kc, float* out, int64_t ldo, bool first) {
  // -O2 unrolls nothing by itself, and the sums must stay named registers.
  __m256 lo[NR], hi[NR];
#pragma GCC unroll 6
  for (int j = 0; j < NR; ++j) {
    lo[j] = first ? _mm256_setzero_ps() : _mm256_loadu_ps(out + j * ldo);
    hi[j] = first ? _mm256_setzero_ps() : _mm256_loadu_ps(out + j * ldo + 8);
  }
#pragma GCC unroll 2
  for (int64_t i = 0; i < kc; ++i) {
    const __m256 a0 = _mm256_load_ps(panel + i * kPanelRows);
    const __m256 a1 = _mm256_load_ps(panel + i * kPanelRows + 8);
#pragma GCC unroll 6
    for (int j = 0; j < NR; ++j) {
      const __m256 b = _mm256_broadcast_ss(cols + i * kTileColumns + j);
      lo[j] = _mm256_fmadd_ps(a0, b, lo[j]);
      hi[j] = _mm256_fmadd_ps(a1, b, hi[j]);
    }
  }
#pragma GCC unroll 6
  for (int j = 0; j < NR; ++j) {
    _mm256_storeu_ps(out + j * ldo, lo[j]);
    _mm256_storeu_ps(out + j * ldo + 8, hi[j]);
  }
}

// The same for the last mr < 16 rows of a matrix, through a tile of sixteen.
template <int NR>
GEMM_AVX2 void tile(const float* panel, const float* cols, int64_t kc, float* out, int64_t ldo, bool first,
                    int64_t mr) {
  if (mr == kPanelRows) {
    full_tile<NR>(panel, cols, kc, out, ldo, first);
    return;
  }
  alignas(32) float part[NR * kPanelRows] = {};
  for (int j = 0; j < NR && !first; ++j) std::memcpy(part + j * kPanelRows, out + j * ldo, static_cast<size_t>(mr) * 4);
  full_tile<NR>(panel, cols, kc, part, kPanelRows, first);
  for (int j = 0; j < NR; ++j) std::memcpy(out + j * ldo, part + j * kPanelRows, static_cast<size_t>(mr) * 4);
}

using Tile = void (*)(const float*, const float*, int64_t, float*, int64_t, bool, int64_t);
constexpr Tile kTiles[kTileColumns + 1] = {nullptr, tile<1>, tile<2>, tile<3>, tile<4>, tile<5>, tile<6>};

int64_t tiles_of(int64_t n) {
  return (n + kTileColumns - 1) / kTileColumns;
}

// The columns rearranged for the tiles: for each block of kDepth values (from k0, kc
// long), each tile of six columns is kc steps of six adjacent floats, so a tile reads one
// contiguous run instead of six rows. Columns past n are zeros. Each thread packs an even
// share of the tiles.
// With a non-null userdata the columns are a stack of items (x's dimensions 2 and 3), one
// matrix each: every item's columns are packed apart, one after the other.
GEMM_AVX2 void pack_columns(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const ggml_tensor* x = dst->src[0];
  const Columns cols{static_cast<const char*>(x->data), x->ne[1], x->ne[2], x->nb[1], x->nb[2], x->nb[3]};
  const bool stacked = userdata != nullptr;
  const int64_t k = x->ne[0], all = x->ne[1] * x->ne[2] * x->ne[3];
  const int64_t n = stacked ? x->ne[1] : all, items = stacked ? x->ne[2] * x->ne[3] : 1, tiles = tiles_of(n);
  const __m256i six = _mm256_setr_epi32(-1, -1, -1, -1, -1, -1, 0, 0);
  for (int64_t it = tiles * items * ith / nth; it < tiles * items * (ith + 1) / nth; ++it) {
    const int64_t item = it / tiles, t = it % tiles;
    auto* packed = static_cast<float*>(dst->data) + item * k * kTileColumns * tiles;
    const float* src[kTileColumns];
    for (int64_t j = 0; j < kTileColumns; ++j) {
      const int64_t col = t * kTileColumns + j;
      src[j] = col < n ? cols.at(item * n + col) : nullptr;
    }
    for (int64_t k0 = 0; k0 < k; k0 += kDepth) {
      const int64_t kc = std::min(kDepth, k - k0);
      float* block = packed + k0 * kTileColumns * tiles + t * kc * kTileColumns;
      int64_t i = 0;
      // Eight values of the six columns turned at once: each step's six floats are the
      // first six lanes of a row of the turned block (the last two lanes are overwritten
      // by the next step's store, and the last step stores six).
      for (; i + 8 <= kc; i += 8) {
        __m256 r[8];
#pragma GCC unroll 8
        for (int64_t j = 0; j < 8; ++j) {
          r[j] = j < kTileColumns && src[j] != nullptr ? _mm256_loadu_ps(src[j] + k0 + i) : _mm256_setzero_ps();
        }
        transpose8(r);
#pragma GCC unroll 7
        for (int64_t q = 0; q < 7; ++q) _mm256_storeu_ps(block + (i + q) * kTileColumns, r[q]);
        _mm256_maskstore_ps(block + (i + 7) * kTileColumns, six, r[7]);
      }
      for (; i < kc; ++i) {
        for (int64_t j = 0; j < kTileColumns; ++j) {
          block[i * kTileColumns + j] = src[j] != nullptr ? src[j][k0 + i] : 0.0f;
        }
      }
    }
  }
}

// One thread's share of the rows, whole panels of sixteen. For each block of values,
// each panel is widened once and every tile of columns passes over it, while the next
// panel's rows are fetched.
GEMM_AVX2 void multiply(const ggml_fp16_t* w, int64_t ldw, int64_t rows, int64_t k, const float* packed, int64_t n,
                        float* out, int64_t ldo, int ith, int nth) {
  alignas(32) float panel[kPanelRows * kDepth];
  const int64_t panels = (rows + kPanelRows - 1) / kPanelRows, tiles = tiles_of(n);
  const int64_t begin = panels * ith / nth, end = panels * (ith + 1) / nth;
  for (int64_t k0 = 0; k0 < k; k0 += kDepth) {
    const int64_t kc = std::min(kDepth, k - k0);
    const float* block = packed + k0 * kTileColumns * tiles;
    for (int64_t p = begin; p < end; ++p) {
      const int64_t m0 = p * kPanelRows, mr = std::min(kPanelRows, rows - m0);
      pack(w + m0 * ldw + k0, ldw, mr, kc, panel);
      if (p + 1 < end) {
        for (int64_t r = 0; r < std::min(kPanelRows, rows - m0 - kPanelRows); ++r) {
          const char* row = reinterpret_cast<const char*>(w + (m0 + kPanelRows + r) * ldw + k0);
          for (int64_t b = 0; b < kc * 2; b += 64) _mm_prefetch(row + b, _MM_HINT_T1);
        }
      }
      for (int64_t t = 0; t < tiles; ++t) {
        const int nr = static_cast<int>(std::min<int64_t>(kTileColumns, n - t * kTileColumns));
        kTiles[nr](panel, block + t * kc * kTileColumns, kc, out + t * kTileColumns * ldo + m0, ldo, k0 == 0, mr);
      }
    }
  }
}

// One panel of sixteen rows (mr of them real) by all n packed columns, block after block
// of values.
GEMM_AVX2 void panel_product(const float* w, int64_t ldw, int64_t mr, int64_t k, const float* packed, int64_t n,
                             float* out, int64_t ldo) {
  alignas(32) float panel[kPanelRows * kDepth];
  const int64_t tiles = tiles_of(n);
  for (int64_t k0 = 0; k0 < k; k0 += kDepth) {
    const int64_t kc = std::min(kDepth, k - k0);
    const float* block = packed + k0 * kTileColumns * tiles;
    pack(w + k0, ldw, mr, kc, panel);
    for (int64_t t = 0; t < tiles; ++t) {
      const int nr = static_cast<int>(std::min<int64_t>(kTileColumns, n - t * kTileColumns));
      kTiles[nr](panel, block + t * kc * kTileColumns, kc, out + t * kTileColumns * ldo, ldo, k0 == 0, mr);
    }
  }
}

// A stack of F32 matrices, each by its item's packed columns: each thread takes an even
// share of the (item, panel) pairs.
void compute_stack(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
  const ggml_tensor* w = dst->src[0];
  const int64_t k = w->ne[0], rows = w->ne[1], n = dst->ne[1], items = dst->ne[2] * dst->ne[3];
  const int64_t panels = (rows + kPanelRows - 1) / kPanelRows, total = panels * items;
  const auto* packed = static_cast<const float*>(dst->src[1]->data);
  const int64_t packed_item = k * kTileColumns * tiles_of(n);
  for (int64_t q = total * ith / nth; q < total * (ith + 1) / nth; ++q) {
    const int64_t item = q / panels, m0 = (q % panels) * kPanelRows;
    const auto* wi = reinterpret_cast<const float*>(static_cast<const char*>(w->data) + item * w->nb[2]);
    float* out = static_cast<float*>(dst->data) + item * rows * n + m0;
    panel_product(wi + m0 * k, k, std::min(kPanelRows, rows - m0), k, packed + item * packed_item, n, out, rows);
  }
}

// ggml's custom-operation entry: src[0] the matrix, src[1] the packed columns.
void compute(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
  const ggml_tensor* w = dst->src[0];
  const int64_t n = dst->ne[1] * dst->ne[2] * dst->ne[3];
  multiply(static_cast<const ggml_fp16_t*>(w->data), static_cast<int64_t>(w->nb[1] / sizeof(ggml_fp16_t)), w->ne[1],
           w->ne[0], static_cast<const float*>(dst->src[1]->data), n, static_cast<float*>(dst->data), dst->ne[0], ith,
           nth);
}

bool cpu_runs_it() {
  return simd::cpu_runs_avx2() && transcribe::avx512::cpu_has_f16c() && ggml_cpu_has_avx512() == 0;
}

}  // namespace

bool available() {
  return cpu_runs_it();
}

bool takes(const ggml_tensor* weight, const ggml_tensor* x) {
  if (weight == nullptr || x == nullptr) return false;
  if (weight->type != GGML_TYPE_F16 || x->type != GGML_TYPE_F32) return false;
  if (weight->ne[0] < 1 || weight->ne[1] < 1 || weight->ne[2] != 1 || weight->ne[3] != 1) return false;
  if (!ggml_is_contiguous(weight)) return false;
  if (x->ne[0] != weight->ne[0] || x->nb[0] != sizeof(float) || weight->ne[0] > kMaxValues) return false;
  if (x->ne[1] * x->ne[2] * x->ne[3] < kMinColumns) return false;
  // The matrix must already sit in host memory in ggml's plain layout: a device's or a
  // repacked buffer keeps ggml's own product.
  if (weight->data == nullptr) return false;
  if (!host_tensor::on_host(weight)) return false;
  return cpu_runs_it();
}

bool takes_stack(const ggml_tensor* weights, const ggml_tensor* x) {
  if (weights == nullptr || x == nullptr) return false;
  if (weights->type != GGML_TYPE_F32 || x->type != GGML_TYPE_F32) return false;
  if (!ggml_is_contiguous(weights) || !ggml_is_contiguous(x)) return false;
  if (weights->ne[0] < 1 || weights->ne[1] < 1 || weights->ne[3] != 1 || x->ne[3] != 1) return false;
  if (x->ne[0] != weights->ne[0] || x->ne[2] != weights->ne[2] || weights->ne[0] > kMaxValues) return false;
  if (x->ne[1] < kMinColumns) return false;
  if (!host_tensor::on_host(weights)) return false;
  if (!host_tensor::on_host(x)) return false;
  return cpu_runs_it();
}

ggml_tensor* product_stack(ggml_context* ctx, ggml_tensor* weights, ggml_tensor* x) {
  if (!takes_stack(weights, x)) return ggml_mul_mat(ctx, weights, x);
  const int64_t k = x->ne[0], n = x->ne[1], items = x->ne[2];
  // Any non-null user data asks for the columns packed item by item.
  void* stacked = reinterpret_cast<void*>(uintptr_t{1});
  ggml_tensor* packed = ggml_custom_4d(ctx, GGML_TYPE_F32, k * kTileColumns, tiles_of(n), items, 1, &x, 1,
                                       pack_columns, GGML_N_TASKS_MAX, stacked);
  ggml_tensor* args[] = {weights, packed};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, weights->ne[1], n, items, 1, args, 2, compute_stack, GGML_N_TASKS_MAX,
                        nullptr);
}

ggml_tensor* packed_columns(ggml_context* ctx, ggml_tensor* x) {
  const int64_t k = x->ne[0], n = x->ne[1] * x->ne[2] * x->ne[3];
  return ggml_custom_4d(ctx, GGML_TYPE_F32, k * kTileColumns, tiles_of(n), 1, 1, &x, 1, pack_columns,
                        GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* product(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x) {
  if (!takes(weight, x)) return ggml_mul_mat(ctx, weight, x);
  return product(ctx, weight, x, packed_columns(ctx, x));
}

ggml_tensor* product(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x, ggml_tensor* packed) {
  ggml_tensor* args[] = {weight, packed};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, weight->ne[1], x->ne[1], x->ne[2], x->ne[3], args, 2, compute,
                        GGML_N_TASKS_MAX, nullptr);
}

}  // namespace transcribe::f16_gemm
