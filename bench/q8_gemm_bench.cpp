// The many-column Q8_0 kernel (engine/core/q8_gemm.h) against ggml's product on the
// shapes of Moonshine tiny's encoder layer over jfk's 458 frames: queries, keys and
// values (288 into 864), the attention's output (288 into 288), the feed-forward
// products (288 into 1152, 1152 into 288). One graph of products by random Q8_0 weights
// of F32 columns (each product quantises them), computed on the given threads.
// matrices:1 multiplies one matrix, which stays in the cache from one run to the next;
// matrices:64 multiplies 64 in turn, so each comes from memory (and its output goes
// there) as an encoder's layers do.
//
//   taskset -c 9,10 bench/q8_gemm_bench --benchmark_filter='/threads:2/'
//
// On this 15-core AMD EPYC (AVX2, F16C, FMA, no AVX-512, no VNNI), cores 9-10, load 7-15
// from other builds, median of three, microseconds a product, ggml / ours:
//   values into rows   threads   cached        from memory
//   288 into 864       1         3730 / 3470   4252 / 4192
//                      2         1913 / 1780   2147 / 2074
//   288 into 288       1         1273 / 1178   1314 / 1325
//                      2          691 /  650    705 /  686
//   288 into 1152      1         5123 / 4640   5704 / 5609
//                      2         2557 / 2491   3006 / 2792
//   1152 into 288      1         4531 / 4086   4802 / 4316
//                      2         2416 / 2101   2476 / 2300
// A first form (threads sharing out row tiles, the columns quantised by a copy node
// before the product) was as fast here but took Moonshine's encoder 3-7 % longer than
// ggml's inside its graph, its peak memory 3-8 MB higher (bench/moonshine_real_bench.cpp).
//
// Each tile pair costs a sign, a multiply-add of bytes, a multiply-add of pairs, a
// conversion and a fused multiply-add per 32 values, what ggml's floats need; the kernel
// saves what ggml's repeats around them (the rows' magnitudes and F16 scales per tile,
// each column's scale broadcast per row, eight horizontal sums one at a time). Tried and
// dropped, each slower or no faster in alternating runs: the columns packed eight to a
// vector with each row's four bytes in every lane (one scale product per eight outputs,
// no broadcasts; level with this one alone, slower at 2 threads), the pairs' 16-bit sums
// added by shifts instead of a multiply-add, the sign taken by exclusive or and
// subtraction from the rows' sign masks, and each row's magnitudes formed in registers
// instead of loaded.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "engine/core/q8_gemm.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

namespace q8 = transcribe::q8_gemm;

// Arguments: rows, values per column, columns, threads, kernel (0 ggml's, 1 ours).
void BM_Q8Product(benchmark::State& state) {
  const int64_t rows = state.range(0), k = state.range(1), n = state.range(2);
  const int threads = static_cast<int>(state.range(3));
  const bool ours = state.range(4) != 0;
  if (ours && !q8::available()) {
    state.SkipWithError("this CPU or build does not run the kernel");
    return;
  }
  const int64_t matrices = state.range(5);
  ggml_init_params ip{static_cast<size_t>(matrices * ((rows * k + k * n) * 2 + rows * n * 4)) + (size_t{64} << 20),
                      nullptr, false};
  ggml_context* ctx = ggml_init(ip);
  std::mt19937 rng(7);
  std::normal_distribution<float> u(0.0f, 1.0f);
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, n);
  auto* xd = static_cast<float*>(x->data);
  for (int64_t i = 0; i < k * n; ++i) xd[i] = u(rng);
  ggml_cgraph* gf = ggml_new_graph(ctx);
  std::vector<float> wf(static_cast<size_t>(rows * k));
  for (int64_t i = 0; i < matrices; ++i) {
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, k, rows);
    for (float& v : wf) v = u(rng);
    ggml_quantize_chunk(GGML_TYPE_Q8_0, wf.data(), w->data, 0, rows, k, nullptr);
    ggml_build_forward_expand(gf, ours ? q8::product(ctx, w, x) : ggml_mul_mat(ctx, w, x));
  }
  ggml_cplan plan = ggml_graph_plan(gf, threads, nullptr);
  std::vector<uint8_t> work(plan.work_size);
  plan.work_data = work.data();
  for (auto _ : state) ggml_graph_compute(gf, &plan);
  state.counters["GOPS"] = benchmark::Counter(2.0 * static_cast<double>(rows * k * n * matrices) / 1e9,
                                              benchmark::Counter::kIsIterationInvariantRate);
  ggml_free(ctx);
}

}  // namespace

BENCHMARK(BM_Q8Product)
    ->Name("Q8Product")
    ->ArgNames({"rows", "k", "n", "threads", "ours", "matrices"})
    ->ArgsProduct({{864}, {288}, {458}, {1, 2}, {0, 1}, {1, 64}})
    ->ArgsProduct({{288}, {288}, {458}, {1, 2}, {0, 1}, {1, 64}})
    ->ArgsProduct({{1152}, {288}, {458}, {1, 2}, {0, 1}, {1, 64}})
    ->ArgsProduct({{288}, {1152}, {458}, {1, 2}, {0, 1}, {1, 64}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

BENCHMARK_MAIN();
