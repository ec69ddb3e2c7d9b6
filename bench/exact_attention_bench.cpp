// The exact attention kernel (engine/core/exact_attention.h) against ggml's CPU flash
// attention on Moonshine tiny's shapes (width 36, 8 heads, jfk's 458 frames: the
// encoder's self-attention and a decoder step's cross-attention), and
// the exhaustive check of its exponential: every float from -104 (below which expf is
// zero) to zero, bit for bit against the C library's expf. The unit test samples that
// range; this program walks all of it (about 1.1e9 values, seconds), and every float
// through the exact GELU's erff (engine/core/exact_gelu.h), against the C library's.
#include <benchmark/benchmark.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "engine/core/exact_attention.h"
#include "engine/core/exact_gelu.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

namespace ea = transcribe::exact_attention;

void BM_ExpfEveryFloatToMinus104(benchmark::State& state) {
  if (!ea::supported()) {
    state.SkipWithError("this CPU or build is not the one the kernel reproduces");
    return;
  }
  uint64_t checked = 0, wrong = 0;
  float first_wrong = 0;
  for (auto _ : state) {
    checked = wrong = 0;
    const uint32_t from = std::bit_cast<uint32_t>(-0.0f);
    const uint32_t to = std::bit_cast<uint32_t>(-104.0f);
    float x[16], y[16];
    for (uint64_t b = from; b <= to; b += 16) {
      for (uint32_t l = 0; l < 16; ++l) x[l] = std::bit_cast<float>(static_cast<uint32_t>(std::min<uint64_t>(b + l, to)));
      ea::expf16(x, y);
      for (int l = 0; l < 16; ++l) {
        if (std::bit_cast<uint32_t>(y[l]) != std::bit_cast<uint32_t>(std::exp(x[l])) && wrong++ == 0) first_wrong = x[l];
      }
      checked += 16;
    }
    // Zero itself, whose bit pattern sits apart from the negative floats.
    x[0] = 0.0f;
    ea::expf16(x, y);
    wrong += std::bit_cast<uint32_t>(y[0]) != std::bit_cast<uint32_t>(std::exp(0.0f)) ? 1 : 0;
  }
  state.counters["checked"] = static_cast<double>(checked);
  state.counters["wrong"] = static_cast<double>(wrong);
  if (wrong != 0) {
    state.SkipWithError(("expf differs, first at " + std::to_string(first_wrong)).c_str());
  }
}
BENCHMARK(BM_ExpfEveryFloatToMinus104)->Unit(benchmark::kSecond)->Iterations(1);

// The exact GELU's erff (engine/core/exact_gelu.h) on every float, both signs, bit for
// bit against the C library's (NaN for NaN).
void BM_ErffEveryFloat(benchmark::State& state) {
  if (!transcribe::exact_gelu::supported()) {
    state.SkipWithError("this CPU or C library is not the one the kernel reproduces");
    return;
  }
  uint64_t checked = 0, wrong = 0;
  float first_wrong = 0;
  for (auto _ : state) {
    checked = wrong = 0;
    float x[8], y[8];
    for (uint64_t b = 0; b <= 0xffffffffu; b += 8) {
      for (uint32_t l = 0; l < 8; ++l) x[l] = std::bit_cast<float>(static_cast<uint32_t>(b + l));
      transcribe::exact_gelu::erff8(x, y);
      for (int l = 0; l < 8; ++l) {
        const float want = std::erf(x[l]);
        const bool same = std::bit_cast<uint32_t>(y[l]) == std::bit_cast<uint32_t>(want) ||
                          (std::isnan(want) && std::isnan(y[l]));
        if (!same && wrong++ == 0) first_wrong = x[l];
      }
      checked += 8;
    }
  }
  state.counters["checked"] = static_cast<double>(checked);
  state.counters["wrong"] = static_cast<double>(wrong);
  if (wrong != 0) state.SkipWithError(("erff differs, first at " + std::to_string(first_wrong)).c_str());
}
BENCHMARK(BM_ErffEveryFloat)->Unit(benchmark::kSecond)->Iterations(1);

// One layer's attention over jfk's 458 frames: ggml's operation (ours 0) or ours (1), at
// range(1) threads; the encoder's (458 query rows) or a decoder step's (one).
void attention(benchmark::State& state, int64_t rows) {
  const bool ours = state.range(0) == 1;
  const int threads = static_cast<int>(state.range(1));
  constexpr int64_t kWidth = 36, kHeads = 8, kFrames = 458;
  ggml_init_params ip{size_t{64} << 20, nullptr, false};
  ggml_context* ctx = ggml_init(ip);
  std::mt19937 rng(1);
  std::normal_distribution<float> n(0.0f, 1.0f);
  auto heads = [&](int64_t count) {
    ggml_tensor* t = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, kWidth, kHeads, count);
    for (int64_t i = 0; i < ggml_nelements(t); ++i) static_cast<float*>(t->data)[i] = n(rng);
    return ggml_permute(ctx, t, 0, 2, 1, 3);
  };
  ggml_tensor* q = heads(rows);
  ggml_tensor* k = heads(kFrames);
  ggml_tensor* v = heads(kFrames);
  const float scale = 1.0f / std::sqrt(static_cast<float>(kWidth));
  ggml_tensor* out;
  if (ours) {
    out = ea::flash_attn(ctx, q, k, v, scale);
  } else {
    out = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);
    ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
  }
  ggml_cgraph* gf = ggml_new_graph(ctx);
  ggml_build_forward_expand(gf, out);
  // One plan and work buffer for every iteration (computing with the context would take
  // a new buffer from it each time).
  ggml_cplan plan = ggml_graph_plan(gf, threads, nullptr);
  std::vector<uint8_t> work(plan.work_size);
  plan.work_data = work.data();
  for (auto _ : state) ggml_graph_compute(gf, &plan);
  state.counters["custom_op"] = out->op == GGML_OP_CUSTOM ? 1 : 0;
  ggml_free(ctx);
}
void BM_EncoderAttention(benchmark::State& state) { attention(state, 458); }
void BM_DecoderStepCrossAttention(benchmark::State& state) { attention(state, 1); }
BENCHMARK(BM_EncoderAttention)
    ->ArgNames({"ours", "threads"})
    ->ArgsProduct({{0, 1}, {1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DecoderStepCrossAttention)
    ->ArgNames({"ours", "threads"})
    ->ArgsProduct({{0, 1}, {1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
