#include "engine/core/q8_gemm.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/core/avx2_exact.h"
#include "engine/core/avx512.h"
#include "engine/core/host_tensor.h"
#include "engine/core/q8_block.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace transcribe::q8_gemm {
namespace {

using q8_block::Block;
using q8_block::kBlock;

// Four rows a tile; each pair of a thread's columns passes a block's four panels in turn.
constexpr int64_t kTileRows = 4;
constexpr int64_t kBlockRows = 16;
// The fewest columns a thread's group takes before the threads share rows instead: each
// thread reads every row of the matrix its group covers and prepares its panels, which
// few columns do not pay for.
constexpr int64_t kMinGroupColumns = 96;

// A tile's rows prepared once, per block: the four rows' byte magnitudes (ggml's sign
// trick, so -128 stays 0x80, read as 128 unsigned) and their bytes. Their scales in F32
// lie beside, in Scratch::row_scales().
struct PanelBlock {
  int8_t magnitude[kTileRows][kBlock];
  int8_t bytes[kTileRows][kBlock];
};

Q8_TARGET inline __m256i load(const int8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
Q8_TARGET inline void store(int8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// A thread's working memory, each part on its own 64-byte boundary, so that no vector
// store of the scale products and no load of a panel row straddles two cache lines.
class Scratch {
 public:
  void reserve(int64_t panels, int64_t k) {
    panel_ = static_cast<size_t>(panels * k) * sizeof(PanelBlock);
    scales_ = round_up(static_cast<size_t>(panels * k * kTileRows) * sizeof(float));
    const size_t products = static_cast<size_t>(k * 8) * sizeof(float);
    bytes_.resize(panel_ + scales_ + products + kLine);
    base_ = bytes_.data() + (kLine - reinterpret_cast<uintptr_t>(bytes_.data()) % kLine) % kLine;
  }
  PanelBlock* panel() { return reinterpret_cast<PanelBlock*>(base_); }
  float* row_scales() { return reinterpret_cast<float*>(base_ + panel_); }  // [panel][block][row]
  float* products() { return reinterpret_cast<float*>(base_ + panel_ + scales_); }  // a tile's [block][column][row]

 private:
  static constexpr size_t kLine = 64;
  static size_t round_up(size_t n) { return (n + kLine - 1) / kLine * kLine; }
  std::vector<unsigned char> bytes_;
  unsigned char* base_ = nullptr;
  size_t panel_ = 0, scales_ = 0;
};
static_assert(sizeof(PanelBlock) % 64 == 0);

Q8_TARGET inline float widen(uint16_t h) { return _cvtsh_ss(h); }

// The same tree for a four-by-two tile, eight outputs side by side: the halves of each
// output's sums, then lanes 0 + 2 and 1 + 3, then those two, every addition with ggml's
// operands. c0 and c1 receive the two columns' four rows.
Q8_TARGET __attribute__((always_inline)) inline void hsum_4x2(const __m256 (&acc)[2][kTileRows], float* c0, float* c1) {
  __m256 p[2];
  for (int j = 0; j < 2; ++j) {
    const __m256 h01 = _mm256_add_ps(_mm256_permute2f128_ps(acc[j][0], acc[j][1], 0x31),
                                     _mm256_permute2f128_ps(acc[j][0], acc[j][1], 0x20));
    const __m256 h23 = _mm256_add_ps(_mm256_permute2f128_ps(acc[j][2], acc[j][3], 0x31),
                                     _mm256_permute2f128_ps(acc[j][2], acc[j][3], 0x20));
    // Lanes of rows 0 and 2 below, of rows 1 and 3 above: each row's (0 + 2, 1 + 3).
    p[j] = _mm256_add_ps(_mm256_shuffle_ps(h01, h23, _MM_SHUFFLE(1, 0, 1, 0)),
                         _mm256_shuffle_ps(h01, h23, _MM_SHUFFLE(3, 2, 3, 2)));
  }
  // Below: column 0 rows 0, 2, column 1 rows 0, 2; above: the same for rows 1, 3.
  const __m256 r = _mm256_add_ps(_mm256_shuffle_ps(p[0], p[1], _MM_SHUFFLE(2, 0, 2, 0)),
                                 _mm256_shuffle_ps(p[0], p[1], _MM_SHUFFLE(3, 1, 3, 1)));
  const __m128 lo = _mm256_castps256_ps128(r);
  const __m128 hi = _mm256_extractf128_ps(r, 1);
  _mm_storeu_ps(c0, _mm_unpacklo_ps(lo, hi));
  _mm_storeu_ps(c1, _mm_unpackhi_ps(lo, hi));
}

// RM rows of the panel by RN (one or two) columns starting at b (blocks ldb apart), into
// c (columns ldc apart). Each output's sum t: fma(dA * dB,
// int32 of bytes 4t..4t+3, sum), block by block in order. The tile's scale products come
// first, eight to a multiply, into `products` ([block][column][row]), so that the loop
// over the blocks only loads them.
template <int RM, int RN>
Q8_TARGET void tile(const PanelBlock* panel, const float* da, const Block* b, int64_t ldb, int64_t k, float* products,
                  float* c, int64_t ldc) {
  for (int64_t l = 0; l < k; ++l) {
    const __m256 rows = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(da + l * kTileRows));
    const __m128 d0 = _mm_set1_ps(widen(b[l].d));
    const __m128 d1 = RN > 1 ? _mm_set1_ps(widen(b[ldb + l].d)) : d0;
    _mm256_storeu_ps(products + l * 8, _mm256_mul_ps(rows, _mm256_set_m128(d1, d0)));
  }
  __m256 acc[RN][kTileRows];
#pragma GCC unroll 16
  for (auto& col : acc) {
#pragma GCC unroll 4
    for (__m256& v : col) v = _mm256_setzero_ps();
  }
  const __m256i ones = _mm256_set1_epi16(1);
  for (int64_t l = 0; l < k; ++l) {
    __m256i bv[RN];
#pragma GCC unroll 4
    for (int j = 0; j < RN; ++j) bv[j] = load(b[j * ldb + l].qs);
    const PanelBlock& pb = panel[l];
    const float* pl = products + l * 8;
    // Unrolled, so that the sums stay in registers.
#pragma GCC unroll 4
    for (int i = 0; i < RM; ++i) {
      const __m256i mag = load(pb.magnitude[i]);
#pragma GCC unroll 4
      for (int j = 0; j < RN; ++j) {
        const __m256i s = _mm256_sign_epi8(bv[j], load(pb.bytes[i]));
        const __m256i sums = _mm256_madd_epi16(ones, _mm256_maddubs_epi16(mag, s));
        acc[j][i] = _mm256_fmadd_ps(_mm256_broadcast_ss(pl + j * kTileRows + i), _mm256_cvtepi32_ps(sums), acc[j][i]);
      }
    }
  }
  if constexpr (RM == kTileRows && RN == 2) {
    hsum_4x2(acc, c, c + ldc);
  } else {
    for (int j = 0; j < RN; ++j) {
      for (int i = 0; i < RM; ++i) c[j * ldc + i] = q8_block::hsum8(acc[j][i]);
    }
  }
}

// One tile of RM rows (a panel) by RN columns starting at column j.
template <int RM, int RN>
Q8_TARGET void tile_at(Scratch& s, int64_t panel, const Block* b, int64_t ldb, int64_t k, int64_t j, float* c,
                     int64_t ldc) {
  tile<RM, RN>(s.panel() + panel * k, s.row_scales() + panel * k * kTileRows, b + j * ldb, ldb, k, s.products(),
               c + j * ldc, ldc);
}

template <int RN>
Q8_TARGET void column_tiles(Scratch& s, int64_t rows, const Block* b, int64_t ldb, int64_t k, int64_t j, float* c,
                          int64_t ldc) {
  // The block's panels in turn on the same columns: their rows of a column lie in one
  // run of the output, which the first-level cache gathers, and the columns' blocks
  // come from it too after the first panel.
  for (int64_t p = 0; p * kTileRows < rows; ++p) {
    float* out = c + p * kTileRows;
    switch (std::min(kTileRows, rows - p * kTileRows)) {
      case 4: tile_at<4, RN>(s, p, b, ldb, k, j, out, ldc); break;
      case 3: tile_at<3, RN>(s, p, b, ldb, k, j, out, ldc); break;
      case 2: tile_at<2, RN>(s, p, b, ldb, k, j, out, ldc); break;
      default: tile_at<1, RN>(s, p, b, ldb, k, j, out, ldc); break;
    }
  }
}

// Rows r0 .. r0 + rows (at most four) of a into panel p.
Q8_TARGET void prepare_panel(Scratch& s, int64_t p, const Block* a, int64_t lda, int64_t k, int64_t r0, int64_t rows) {
  for (int64_t l = 0; l < k; ++l) {
    PanelBlock& pb = s.panel()[p * k + l];
    float* scales = s.row_scales() + (p * k + l) * kTileRows;
    for (int64_t i = 0; i < kTileRows; ++i) {
      if (i < rows) {
        const Block& blk = a[(r0 + i) * lda + l];
        const __m256i v = load(blk.qs);
        store(pb.bytes[i], v);
        store(pb.magnitude[i], _mm256_sign_epi8(v, v));
        scales[i] = widen(blk.d);
      } else {
        store(pb.bytes[i], _mm256_setzero_si256());
        store(pb.magnitude[i], _mm256_setzero_si256());
        scales[i] = 0.0f;
      }
    }
  }
}

Q8_TARGET void compute(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
  const ggml_tensor* w = dst->src[0];
  const ggml_tensor* x = dst->src[1];
  const auto* a = static_cast<const Block*>(w->data);
  auto* c = static_cast<float*>(dst->data);
  const int64_t k = w->ne[0] / kBlock, m = w->ne[1], n = x->ne[1];
  const auto lda = static_cast<int64_t>(w->nb[1] / sizeof(Block));
  const auto ldc = static_cast<int64_t>(dst->nb[1] / sizeof(float));
  // The threads split the columns into as many groups as keep kMinGroupColumns each (a
  // divisor of the thread count), and each group's rows among its threads. A thread
  // quantises its group's columns itself (no copy node and no barrier before the
  // product, and the columns come from the threads that wrote them), and its outputs
  // are whole runs of columns of the result.
  int groups = 1;
  for (int g = nth; g > 1; --g) {
    if (nth % g == 0 && n / g >= kMinGroupColumns) {
      groups = g;
      break;
    }
  }
  const int group = ith % groups, share = ith / groups, shares = nth / groups;
  const int64_t j0 = n * group / groups, j1 = n * (group + 1) / groups;
  const int64_t row_blocks = (m + kBlockRows - 1) / kBlockRows;
  const int64_t rb0 = row_blocks * share / shares, rb1 = row_blocks * (share + 1) / shares;
  if (j0 >= j1 || rb0 >= rb1) return;

  thread_local Scratch s;
  constexpr int64_t kPanels = kBlockRows / kTileRows;
  s.reserve(kPanels, k);
  const Block* b = nullptr;
  int64_t ldb = 0;
  if (x->type == GGML_TYPE_F32) {
    // ggml's own quantisation of each column, as its product makes it block by block.
    thread_local std::vector<Block> quantised;
    quantised.resize(static_cast<size_t>((j1 - j0) * k));
    const ggml_from_float_t quantise = ggml_get_type_traits_cpu(GGML_TYPE_Q8_0)->from_float;
    for (int64_t j = j0; j < j1; ++j) {
      quantise(reinterpret_cast<const float*>(static_cast<const char*>(x->data) + j * x->nb[1]),
               quantised.data() + (j - j0) * k, k * kBlock);
    }
    b = quantised.data();
    ldb = k;
  } else {
    ldb = static_cast<int64_t>(x->nb[1] / sizeof(Block));
    b = static_cast<const Block*>(x->data) + j0 * ldb;
  }
  const int64_t cols = j1 - j0;  // from b on

  for (int64_t rb = rb0; rb < rb1; ++rb) {
    const int64_t r0 = rb * kBlockRows, rows = std::min(kBlockRows, m - r0);
    for (int64_t p = 0; p * kTileRows < rows; ++p) {
      prepare_panel(s, p, a, lda, k, r0 + p * kTileRows, std::min(kTileRows, rows - p * kTileRows));
    }
    // The next block's rows are asked for now, so that they arrive from memory while
    // this block is multiplied instead of stalling its panels' preparation.
    const int64_t next = r0 + kBlockRows, next_rows = rb + 1 < rb1 ? std::min(kBlockRows, m - next) : 0;
    for (int64_t i = 0; i < next_rows; ++i) {
      const char* row = reinterpret_cast<const char*>(a + (next + i) * lda);
      for (int64_t byte = 0; byte < k * static_cast<int64_t>(sizeof(Block)); byte += 64) {
        _mm_prefetch(row + byte, _MM_HINT_T0);
      }
    }
    float* out = c + j0 * ldc + r0;
    int64_t j = 0;
    for (; j + 2 <= cols; j += 2) column_tiles<2>(s, rows, b, ldb, k, j, out, ldc);
    if (j < cols) column_tiles<1>(s, rows, b, ldb, k, j, out, ldc);
  }
}

bool cpu_runs_it() {
  static const bool ok = [] {
    // ggml's AVX2 build (no AVX-512, no VNNI of any width) forms its byte sums as here.
    return avx2_exact::ggml_build_matches() && avx512::cpu_has_f16c() && ggml_cpu_has_f16c() != 0 &&
           ggml_cpu_has_avx_vnni() == 0 && ggml_cpu_has_avx512_vnni() == 0 && ggml_cpu_has_llamafile() != 0;
  }();
  return ok;
}

using host_tensor::on_host;

}  // namespace

bool available() { return cpu_runs_it(); }

bool takes(const ggml_tensor* weight, const ggml_tensor* x) {
  if (weight == nullptr || x == nullptr) return false;
  if (weight->type != GGML_TYPE_Q8_0 || ggml_type_size(GGML_TYPE_Q8_0) != sizeof(Block)) return false;
  if (ggml_blck_size(GGML_TYPE_Q8_0) != kBlock) return false;
  if (x->type != GGML_TYPE_F32 && x->type != GGML_TYPE_Q8_0) return false;
  if (weight->ne[0] < kBlock || weight->ne[1] < 1 || weight->ne[2] != 1 || weight->ne[3] != 1) return false;
  if (x->ne[0] != weight->ne[0] || x->ne[1] < 2 || x->ne[2] != 1 || x->ne[3] != 1) return false;
  if (!ggml_is_contiguous(weight) || !ggml_is_contiguous(x)) return false;
  // The matrix must already sit in host memory in ggml's plain layout: a device's or a
  // repacked buffer keeps ggml's own product.
  if (weight->data == nullptr || !on_host(weight) || !on_host(x)) return false;
  return cpu_runs_it();
}

ggml_tensor* product(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x) {
  if (!takes(weight, x)) return ggml_mul_mat(ctx, weight, x);
  ggml_tensor* args[] = {weight, x};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, weight->ne[1], x->ne[1], 1, 1, args, 2, compute, GGML_N_TASKS_MAX,
                        nullptr);
}

}  // namespace transcribe::q8_gemm
