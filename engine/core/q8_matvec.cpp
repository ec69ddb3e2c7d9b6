#include "engine/core/q8_matvec.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "engine/core/avx512.h"
#include "engine/core/host_tensor.h"
#include "engine/core/q8_block.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace transcribe::q8_matvec {
namespace {

using q8_block::Block;
using q8_block::hsum8;
using q8_block::kBlock;

// Rows a pass: four accumulators, their four blocks and the column's block fit the
// sixteen AVX2 registers with room for the products.
constexpr int64_t kGroup = 4;
// How far ahead of a pass's rows the loop asks for the matrix's lines: the hardware's own
// prefetch alone leaves two cores short of the memory's rate on a long run of rows.
constexpr int64_t kAheadBytes = 4096;
// The head's rows go out in chunks of this many, each chunk with its largest logit: the
// chunks, not the threads, fix where the shares meet, so any thread count picks alike.
constexpr int64_t kChunk = 256;

// One block's 32 products summed four by four into eight integer lanes, as ggml's AVX2
// dot product sums them (the column's bytes never hold -128, so no pair saturates).
Q8_TARGET inline __m256 block_sums(__m256i qx, __m256i qy) {
  const __m256i ax = _mm256_sign_epi8(qx, qx);
  const __m256i sy = _mm256_sign_epi8(qy, qx);
  const __m256i pairs = _mm256_maddubs_epi16(ax, sy);
  return _mm256_cvtepi32_ps(_mm256_madd_epi16(_mm256_set1_epi16(1), pairs));
}

// R rows from `w` (row_bytes apart) times the quantised column y (its scales in F32 in
// yd): each row block after block in its own accumulator, as ggml's one-row call.
template <int R>
Q8_TARGET void rows_dot(const char* w, size_t row_bytes, const Block* y, const float* yd, int64_t nb, float* out) {
  __m256 acc[R];
  for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
  for (int64_t b = 0; b < nb; ++b) {
    const __m256i qy = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y[b].qs));
    for (int r = 0; r < R; ++r) {
      const Block* x = reinterpret_cast<const Block*>(w + r * row_bytes) + b;
      const __m256 d = _mm256_set1_ps(_cvtsh_ss(x->d) * yd[b]);
      const __m256i qx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x->qs));
      acc[r] = _mm256_fmadd_ps(d, block_sums(qx, qy), acc[r]);
    }
  }
  for (int r = 0; r < R; ++r) out[r] = hsum8(acc[r]);
}

// The column quantised by ggml's own routine (the one its product runs on an F32
// column), with its scales in F32. Each thread keeps its own copy: a column is a few
// dozen blocks, cheaper to quantise again than to wait for at a barrier.
struct Column {
  std::vector<Block> q;
  std::vector<float> d;
};

Q8_TARGET const Column& quantised(const float* x, int64_t k) {
  thread_local Column c;
  const int64_t nb = k / kBlock;
  c.q.resize(static_cast<size_t>(nb));
  c.d.resize(static_cast<size_t>(nb));
  ggml_get_type_traits_cpu(GGML_TYPE_Q8_0)->from_float(x, c.q.data(), k);
  for (int64_t b = 0; b < nb; ++b) c.d[static_cast<size_t>(b)] = _cvtsh_ss(c.q[static_cast<size_t>(b)].d);
  return c;
}

// Rows [begin, end) of the matrix times the column into out[begin, end).
Q8_TARGET void rows_range(const ggml_tensor* w, const Column& col, int64_t begin, int64_t end, float* out) {
  const auto row_bytes = static_cast<size_t>(w->nb[1]);
  const int64_t nb = w->ne[0] / kBlock;
  const char* base = static_cast<const char*>(w->data);
  int64_t r = begin;
  for (; r + kGroup <= end; r += kGroup) {
    const char* rows = base + static_cast<size_t>(r) * row_bytes;
    // A prefetch never faults, so asking past the matrix's end is harmless.
    for (size_t off = 0; off < kGroup * row_bytes; off += 64) _mm_prefetch(rows + kAheadBytes + off, _MM_HINT_T0);
    rows_dot<kGroup>(rows, row_bytes, col.q.data(), col.d.data(), nb, out + r);
  }
  for (; r < end; ++r) {
    rows_dot<1>(base + static_cast<size_t>(r) * row_bytes, row_bytes, col.q.data(), col.d.data(), nb, out + r);
  }
}

// ggml's custom-operation entry for the product: each thread one even share of the rows.
void compute_product(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
  const ggml_tensor* w = dst->src[0];
  const Column& col = quantised(static_cast<const float*>(dst->src[1]->data), w->ne[0]);
  const int64_t rows = w->ne[1];
  rows_range(w, col, rows * ith / nth, rows * (ith + 1) / nth, static_cast<float*>(dst->data));
}

// ggml_argmax's rule, step by step: the running maximum as its MAX macro keeps it, and the
// index moves to every value equal to it. Without NaNs this is the last index of the
// largest value (0.0 and -0.0 counting as equal).
struct Pick {
  float max = -INFINITY;
  int32_t index = 0;
  void see(float v, int32_t i) {
    max = max > v ? max : v;
    if (max == v) index = i;
  }
};

int64_t chunks_of(int64_t rows) { return (rows + kChunk - 1) / kChunk; }

// The fused head's first pass: dst holds the logits, then for every chunk its largest
// logit and that logit's index (-1 where the chunk holds a NaN, whose effect on ggml's
// running maximum needs the logits before it).
void compute_head(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
  const ggml_tensor* w = dst->src[0];
  const Column& col = quantised(static_cast<const float*>(dst->src[1]->data), w->ne[0]);
  const int64_t rows = w->ne[1], chunks = chunks_of(rows);
  auto* logits = static_cast<float*>(dst->data);
  float* picks = logits + rows;
  for (int64_t c = chunks * ith / nth; c < chunks * (ith + 1) / nth; ++c) {
    const int64_t begin = c * kChunk, end = std::min(rows, begin + kChunk);
    rows_range(w, col, begin, end, logits);
    Pick p;
    bool nan = false;
    for (int64_t r = begin; r < end; ++r) {
      nan = nan || std::isnan(logits[r]);
      p.see(logits[r], static_cast<int32_t>(r));
    }
    const int32_t index = nan ? -1 : p.index;
    picks[2 * c] = p.max;
    std::memcpy(&picks[2 * c + 1], &index, sizeof index);
  }
}

// The fused head's second pass (one thread): the last chunk holding the largest of the
// chunks' maxima holds ggml's index; with a NaN anywhere, ggml's rule runs over all the
// logits in order.
void compute_pick(ggml_tensor* dst, int ith, int /*nth*/, void* userdata) {
  if (ith != 0) return;
  const ggml_tensor* head = dst->src[0];
  const auto rows = static_cast<int64_t>(reinterpret_cast<uintptr_t>(userdata));
  const auto* logits = static_cast<const float*>(head->data);
  const float* picks = logits + rows;
  const int64_t chunks = chunks_of(rows);
  bool nan = false;
  float max = -INFINITY;
  int32_t index = 0;
  for (int64_t c = 0; c < chunks && !nan; ++c) {
    int32_t i;
    std::memcpy(&i, &picks[2 * c + 1], sizeof i);
    nan = i < 0;
    if (c == 0 || picks[2 * c] >= max) {
      max = picks[2 * c];
      index = i;
    }
  }
  if (nan) {
    Pick p;
    for (int64_t r = 0; r < rows; ++r) p.see(logits[r], static_cast<int32_t>(r));
    index = p.index;
  }
  *static_cast<int32_t*>(dst->data) = index;
}

bool cpu_runs_avx2() {
  static const bool ok = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && avx512::cpu_has_f16c() && __builtin_cpu_supports("fma") &&
           ggml_cpu_has_avx2() != 0;
  }();
  return ok;
}

// Whether the kernel's rows are ggml's dot product's, bit for bit: a build of ggml for
// other instructions sums in another order (AVX alone pairs the blocks), so a few random
// rows are computed both ways once before any product takes the kernel.
bool same_sums_as_ggml() {
  ggml_cpu_init();  // ggml's dot product reads its F16 scales through a table this fills
  const ggml_type_traits_cpu* traits = ggml_get_type_traits_cpu(GGML_TYPE_Q8_0);
  if (traits == nullptr || traits->from_float == nullptr || traits->vec_dot == nullptr) return false;
  if (ggml_type_size(GGML_TYPE_Q8_0) != sizeof(Block) || ggml_blck_size(GGML_TYPE_Q8_0) != kBlock) return false;
  constexpr int64_t k = 13 * kBlock, rows = kGroup + 3;
  std::mt19937 rng(97);
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::vector<float> wf(static_cast<size_t>(k * rows)), xf(static_cast<size_t>(k));
  for (float& v : wf) v = n(rng);
  for (float& v : xf) v = n(rng);
  std::vector<Block> w(static_cast<size_t>(rows * k / kBlock));
  traits->from_float(wf.data(), w.data(), k * rows);
  ggml_tensor t{};
  t.type = GGML_TYPE_Q8_0;
  t.ne[0] = k;
  t.ne[1] = rows;
  t.nb[1] = static_cast<size_t>(k / kBlock) * sizeof(Block);
  t.data = w.data();
  std::vector<float> ours(static_cast<size_t>(rows));
  const Column& col = quantised(xf.data(), k);
  rows_range(&t, col, 0, rows, ours.data());
  for (int64_t r = 0; r < rows; ++r) {
    float theirs = 0;
    traits->vec_dot(static_cast<int>(k), &theirs, 0, w.data() + r * (k / kBlock), 0, col.q.data(), 0, 1);
    if (std::memcmp(&theirs, &ours[static_cast<size_t>(r)], sizeof theirs) != 0) return false;
  }
  return true;
}

}  // namespace

bool available() {
  static const bool ok = cpu_runs_avx2() && same_sums_as_ggml();
  return ok;
}

bool takes(const ggml_tensor* weight, const ggml_tensor* x) {
  if (weight == nullptr || x == nullptr) return false;
  if (weight->type != GGML_TYPE_Q8_0 || x->type != GGML_TYPE_F32) return false;
  if (weight->ne[0] < kBlock || weight->ne[0] % kBlock != 0 || weight->ne[1] < 1 || weight->ne[2] != 1 ||
      weight->ne[3] != 1) {
    return false;
  }
  if (weight->ne[1] > INT32_MAX || !ggml_is_contiguous(weight)) return false;
  if (x->ne[0] != weight->ne[0] || x->ne[1] != 1 || x->ne[2] != 1 || x->ne[3] != 1 || x->nb[0] != sizeof(float)) {
    return false;
  }
  // The matrix must already sit in host memory in ggml's plain layout: a device's or a
  // repacked buffer keeps ggml's own product.
  if (weight->data == nullptr) return false;
  if (!host_tensor::on_host(weight)) return false;
  return available();
}

ggml_tensor* product(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x) {
  if (!takes(weight, x)) return ggml_mul_mat(ctx, weight, x);
  ggml_tensor* args[] = {weight, x};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, weight->ne[1], 1, 1, 1, args, 2, compute_product, GGML_N_TASKS_MAX,
                        nullptr);
}

ggml_tensor* argmax_of_product(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x) {
  if (!takes(weight, x)) return ggml_argmax(ctx, ggml_mul_mat(ctx, weight, x));
  const int64_t rows = weight->ne[1];
  ggml_tensor* args[] = {weight, x};
  ggml_tensor* head = ggml_custom_4d(ctx, GGML_TYPE_F32, rows + 2 * chunks_of(rows), 1, 1, 1, args, 2, compute_head,
                                     GGML_N_TASKS_MAX, nullptr);
  return ggml_custom_4d(ctx, GGML_TYPE_I32, 1, 1, 1, 1, &head, 1, compute_pick, 1,
                        reinterpret_cast<void*>(static_cast<uintptr_t>(rows)));
}

}  // namespace transcribe::q8_matvec
