#pragma once
// Flash attention over F32 heads that gives, bit for bit, the floats of ggml's CPU flash
// attention kernel (its one-pair-at-a-time form: head widths it cannot tile), computed
// for 16 query rows at once, or for a few rows (a decoder step's one) 16 keys at once.
// The transcripts sit where a last-bit change in the attention moves words and commas,
// so a faster form must round exactly as ggml does: each SIMD lane runs one query row
// (or one key's dot product) through the kernel's own sequence of operations (its dot
// product's order of sums and its fused and unfused multiply-adds, its online softmax,
// and the C library's expf, which it calls once per key).
//
// It covers the case it was checked against: ggml's CPU backend built for AVX-512 (or,
// in its AVX2 form, for AVX2 alone), the C library's expf as this one computes it, no
// mask, no ALiBi, no logit softcap, no sinks, F32 queries, keys and values with rows under 64 floats wide, and a small
// attention computed both ways at first use of each width agreeing bit for bit.
// Anything else takes ggml's own operation.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

struct ggml_context;
struct ggml_tensor;

namespace transcribe::exact_attention {

// ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0, 0) at F32 precision: [dv, heads,
// rows, batch] from q [dk, rows, heads, batch] and k, v [dk|dv, keys, kv heads, batch].
// Computed by our kernel where `exact(q, k, v)` holds, by ggml's operation otherwise.
ggml_tensor* flash_attn(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, float scale);

// Whether flash_attn takes our kernel for these operands on this machine.
bool exact(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v);

// Whether this CPU and this build of ggml and the C library are the ones the kernel
// reproduces (checked once).
bool supported();

// Whether flash_attn's kernel runs on this machine in either form: the one above, or its
// AVX2 form (exact_attention_avx2.h) for ggml built for AVX2 without AVX-512.
bool kernel_supported();

// expf of 16 floats, as the C library's expf rounds them. Only where supported().
void expf16(const float* x, float* out);

// Where ggml's compiled tail loop of the F32 dot product (the n floats after its 64-float
// SIMD steps) starts fusing: it sums whole 16-float and then 8-float blocks of products
// rounded on their own, one product at a time in order, and fuses the last (under 8)
// products into the sum.
constexpr int64_t fused_from(int64_t n) { return n / 16 * 16 + (n % 16 >= 8 ? 8 : 0); }

// The self-checks of the kernels that reproduce ggml's floats. fill_uniform gives an F32
// tensor deterministic values in [-spread, spread); computes_alike computes, in a fresh
// host context on one thread, the pairs `build` returns (ggml's operation first, the
// kernel's second) and says whether every pair agrees bit for bit.
using TensorPairs = std::vector<std::pair<ggml_tensor*, ggml_tensor*>>;
void fill_uniform(ggml_tensor* t, uint32_t& state, float spread);
bool computes_alike(const std::function<TensorPairs(ggml_context*)>& build);

// check() computed once per key and remembered, under a lock: a kernel's self-check for
// one shape.
template <class Key, class Check>
bool checked_once(const Key& key, Check check) {
  static std::mutex mu;
  static std::map<Key, bool> known;
  const std::lock_guard lock(mu);
  if (const auto it = known.find(key); it != known.end()) return it->second;
  return known[key] = check();
}

}  // namespace transcribe::exact_attention
