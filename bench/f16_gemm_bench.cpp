// The many-column F16 kernel (engine/core/f16_gemm.h) against ggml's product on the
// shapes of a Parakeet 0.6B encoder layer it takes (width 1024 into 1024 or 4096; 125
// frames are 10 s, 750 are 60 s). One graph of products, computed on the given threads;
// random F16 weights, F32 columns. matrices:1 multiplies one matrix, which stays in the
// cache from one run to the next; matrices:24 multiplies 24 in turn (200-800 MB), so each
// comes from memory as an encoder's layers do.
//
//   taskset -c 11,12 bench/f16_gemm_bench --benchmark_filter='/threads:2/'
//
// Measured before the kernel's limits were set (the shapes under 64 columns and over 1024
// values a column now go to ggml's product, so the benchmark no longer runs them), on
// this 15-core AMD EPYC (AVX2, F16C, FMA, no AVX-512; one core's fused
// multiply-adds peak at 102.5 GFLOPS, register to register) at load average 11-18 from
// other builds, 2 threads on cores 11-12, GFLOPS ggml / ours:
//   rows x values, columns     cached         from memory
//   1024 x 1024, 32            147 / 151      132 / 144
//   1024 x 1024, 64            152 / 162      147 / 155
//   1024 x 1024, 125           153 / 169      149 / 161
//   4096 x 1024, 125           165 / 176      156 / 155
//   1024 x 1024, 750           156 / 167      163 / 146
//   1024 x 4096, 125           160 / 160      169 / 155
//   1024 x 4096, 750           158 / 164      171 / 149
// and at 4 threads (cores 11-14), 125 columns: 1024 x 1024 270 / 318 cached, 300 / 311
// from memory; 4096 x 1024 320 / 338, 288 / 317; 1024 x 4096 305 / 307, 335 / 281.
// With 8 and 16 columns ggml's was faster by up to 40 %, with 32 the two were level in
// other runs. ggml's tiled kernel runs at
// about 80 % of the cores' peak here: its widening of each load from F16 costs it little
// on this core, and it overlaps its reads of the matrix with its multiply-adds. Ours
// multiplies a cached panel at about 90 % of the peak but spends 8-13 % of its time
// widening the panels, which stalls on memory when the matrix comes from there; with
// 4096 values a column (a feed-forward layer's second product) that loses to ggml's, so
// such matrices keep ggml's product (kMaxValues). Tried and dropped, each slower or no
// faster in alternating runs: taking the panels from a shared counter instead of even
// shares, widening the next panel's rows between the tiles of the one before, and
// blocks of 128 values instead of 256.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "engine/core/f16_gemm.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

namespace fg = transcribe::f16_gemm;

// Arguments: rows, values per column, columns, threads, kernel (0 ggml's, 1 ours),
// matrices (1: one, which stays in the cache from one run to the next; 24: a graph of
// products by 24 matrices in turn, 200-800 MB, so each comes from memory as an encoder's
// layers do).
void BM_F16Product(benchmark::State& state) {
  const int64_t rows = state.range(0), k = state.range(1), n = state.range(2);
  const int threads = static_cast<int>(state.range(3));
  const bool ours = state.range(4) != 0;
  const int64_t matrices = state.range(5);
  if (ours && !fg::available()) {
    state.SkipWithError("this CPU or build does not run the kernel");
    return;
  }
  // The matrices, and per product its packed columns (one tile and a row more than the
  // columns) and its result.
  const size_t bytes =
      static_cast<size_t>(matrices) * static_cast<size_t>(rows * k * 2 + (k * (n + 12) + rows * n) * 4) +
      static_cast<size_t>(k * n * 4) * 4 + (size_t{256} << 20);
  ggml_init_params ip{bytes, nullptr, false};
  ggml_context* ctx = ggml_init(ip);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, n);
  auto* xd = static_cast<float*>(x->data);
  for (int64_t i = 0; i < k * n; ++i) xd[i] = u(rng);
  ggml_cgraph* gf = ggml_new_graph(ctx);
  for (int64_t m = 0; m < matrices; ++m) {
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, k, rows);
    auto* wd = static_cast<ggml_fp16_t*>(w->data);
    for (int64_t i = 0; i < rows * k; ++i) wd[i] = ggml_fp32_to_fp16(u(rng));
    ggml_tensor* y = nullptr;
    if (ours) {
      y = fg::product(ctx, w, x);
    } else {
      y = ggml_mul_mat(ctx, w, x);
      ggml_mul_mat_set_prec(y, GGML_PREC_F32);
    }
    ggml_build_forward_expand(gf, y);
  }
  for (auto _ : state) ggml_graph_compute_with_ctx(ctx, gf, threads);
  state.counters["GFLOPS"] = benchmark::Counter(2.0 * static_cast<double>(rows * k * n * matrices) / 1e9,
                                                benchmark::Counter::kIsIterationInvariantRate);
  ggml_free(ctx);
}

}  // namespace

BENCHMARK(BM_F16Product)
    ->Name("F16Product")
    ->ArgNames({"rows", "k", "n", "threads", "ours", "matrices"})
    ->ArgsProduct({{1024, 4096}, {1024}, {64, 125, 750}, {2, 4}, {0, 1}, {1, 24}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
