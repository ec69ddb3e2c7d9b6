// The one-column Q8_0 kernel (engine/core/q8_matvec.h) against ggml's product on the
// products of one Moonshine tiny decoder step: six layers of the fused query-key-value
// (864 x 288), the self-attention's output, the cross-attention's query and output
// (288 x 288 each), fc1 (2304 x 288) and fc2 (288 x 1152), then the vocabulary head
// (32768 x 288) with its argmax: 19.6 MB of weights, one graph, computed on the given
// threads. Random weights, one F32 column per product; the weights fit in this machine's
// 32 MB L3 cache.
//
//   OMP_WAIT_POLICY=passive GOMP_SPINCOUNT=3000 taskset -c 13,14 bench/q8_matvec_bench
//
// On this 15-core AMD EPYC (AVX2, F16C, FMA, no AVX-512), cores 13-14, load 4-6 from
// other builds, median of three, us per step, ggml / ours: one thread 1303 / 943, two
// 693 / 504. Tried, median of three, one / two threads: without asking for the rows
// ahead 1071 / 530; asking 8192 bytes ahead 940 / 591, 2048 bytes 980 / 558, against 949
// / 572 at 4096 in the same series (two threads move by 15 % between series); eight rows
// a pass 1007 / 619.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "engine/core/q8_matvec.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

namespace qm = transcribe::q8_matvec;

struct Shape {
  int64_t rows, k;
};
constexpr Shape kLayer[] = {{864, 288}, {288, 288}, {288, 288}, {288, 288}, {2304, 288}, {288, 1152}};
constexpr int kLayers = 6;
constexpr Shape kHead{32768, 288};

ggml_tensor* random_q8(ggml_context* ctx, const Shape& s, std::mt19937& rng) {
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(static_cast<size_t>(s.rows * s.k));
  for (float& x : v) x = d(rng);
  ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, s.k, s.rows);
  ggml_quantize_chunk(GGML_TYPE_Q8_0, v.data(), w->data, 0, s.rows, s.k, nullptr);
  return w;
}

ggml_tensor* random_column(ggml_context* ctx, int64_t k, std::mt19937& rng) {
  std::normal_distribution<float> d(0.0f, 1.0f);
  ggml_tensor* x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, k);
  for (int64_t i = 0; i < k; ++i) static_cast<float*>(x->data)[i] = d(rng);
  return x;
}

// Arguments: threads, kernel (0 ggml's, 1 ours).
void BM_Q8Step(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const bool ours = state.range(1) != 0;
  if (ours && !qm::available()) {
    state.SkipWithError("this CPU or build does not run the kernel");
    return;
  }
  ggml_init_params ip{size_t{64} << 20, nullptr, false};
  ggml_context* ctx = ggml_init(ip);
  std::mt19937 rng(7);
  ggml_cgraph* gf = ggml_new_graph_custom(ctx, 1024, false);
  for (int l = 0; l < kLayers; ++l) {
    for (const Shape& s : kLayer) {
      ggml_tensor* w = random_q8(ctx, s, rng);
      ggml_tensor* x = random_column(ctx, s.k, rng);
      ggml_build_forward_expand(gf, ours ? qm::product(ctx, w, x) : ggml_mul_mat(ctx, w, x));
    }
  }
  ggml_tensor* head = random_q8(ctx, kHead, rng);
  ggml_tensor* x = random_column(ctx, kHead.k, rng);
  ggml_build_forward_expand(gf, ours ? qm::argmax_of_product(ctx, head, x) : ggml_argmax(ctx, ggml_mul_mat(ctx, head, x)));
  ggml_cplan plan = ggml_graph_plan(gf, threads, nullptr);
  std::vector<uint8_t> work(plan.work_size);
  plan.work_data = work.data();
  for (auto _ : state) {
    if (ggml_graph_compute(gf, &plan) != GGML_STATUS_SUCCESS) {
      state.SkipWithError("compute failed");
      break;
    }
  }
  ggml_free(ctx);
}

BENCHMARK(BM_Q8Step)
    ->ArgNames({"threads", "ours"})
    ->ArgsProduct({{1, 2}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
