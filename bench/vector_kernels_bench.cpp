// The engine's vector kernels that have one body for AVX-512 and AVX2, each on a real
// model's shape through its public entry, one thread: the depthwise convolution of a
// conformer layer (kernel 9 over 10 s of 25 Hz frames, 256 channels), the F16
// matrix-vector product of a decoder step (512 x 2048), whisper base's step
// cross-attention (8 heads of 64 over 1500 positions) and Moonshine tiny's first
// convolution (127 taps at stride 64 over 10 s, 288 channels). The counter custom_op says
// whether the kernel ran (1) or ggml's own operation (0).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "engine/core/f16_matvec.h"
#include "engine/core/frame_conv.h"
#include "engine/families/moonshine/sample_conv.h"
#include "engine/families/whisper/step_cross_attention.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

ggml_tensor* random_tensor(ggml_context* ctx, ggml_type type, std::vector<int64_t> ne, std::mt19937& rng) {
  ggml_tensor* t = ggml_new_tensor(ctx, type, static_cast<int>(ne.size()), ne.data());
  std::normal_distribution<float> n(0.0f, 1.0f);
  for (int64_t i = 0; i < ggml_nelements(t); ++i) {
    if (type == GGML_TYPE_F16) {
      static_cast<ggml_fp16_t*>(t->data)[i] = ggml_fp32_to_fp16(n(rng));
    } else {
      static_cast<float*>(t->data)[i] = n(rng);
    }
  }
  return t;
}

// Builds the operation with `build` and computes it once an iteration on one thread.
void run(benchmark::State& state, const std::function<ggml_tensor*(ggml_context*, std::mt19937&)>& build) {
  ggml_init_params ip{size_t{64} << 20, nullptr, false};
  ggml_context* ctx = ggml_init(ip);
  std::mt19937 rng(7);
  ggml_tensor* out = build(ctx, rng);
  ggml_cgraph* gf = ggml_new_graph(ctx);
  ggml_build_forward_expand(gf, out);
  ggml_cplan plan = ggml_graph_plan(gf, 1, nullptr);
  std::vector<uint8_t> work(plan.work_size);
  plan.work_data = work.data();
  for (auto _ : state) ggml_graph_compute(gf, &plan);
  state.counters["custom_op"] = out->op == GGML_OP_CUSTOM ? 1 : 0;
  ggml_free(ctx);
}

void BM_DepthwiseConv(benchmark::State& state) {
  run(state, [](ggml_context* ctx, std::mt19937& rng) {
    ggml_tensor* x = random_tensor(ctx, GGML_TYPE_F32, {250, 256, 1}, rng);
    ggml_tensor* kernel = random_tensor(ctx, GGML_TYPE_F32, {9, 1, 1, 256}, rng);
    return transcribe::frame_conv::depthwise(ctx, kernel, x, 4);
  });
}

void BM_F16MatrixVector(benchmark::State& state) {
  run(state, [](ggml_context* ctx, std::mt19937& rng) {
    ggml_tensor* w = random_tensor(ctx, GGML_TYPE_F16, {512, 2048}, rng);
    ggml_tensor* x = random_tensor(ctx, GGML_TYPE_F32, {512}, rng);
    return transcribe::f16_matvec::product(ctx, w, x);
  });
}

void BM_StepCrossAttention(benchmark::State& state) {
  run(state, [](ggml_context* ctx, std::mt19937& rng) {
    ggml_tensor* q = random_tensor(ctx, GGML_TYPE_F32, {512}, rng);
    ggml_tensor* k = random_tensor(ctx, GGML_TYPE_F16, {512, 1500}, rng);
    ggml_tensor* v = random_tensor(ctx, GGML_TYPE_F16, {512, 1500}, rng);
    return transcribe::whisper::step_cross_attention(ctx, q, k, v, 64);
  });
}

void BM_SampleConv(benchmark::State& state) {
  run(state, [](ggml_context* ctx, std::mt19937& rng) {
    ggml_tensor* samples = random_tensor(ctx, GGML_TYPE_F32, {160000, 1}, rng);
    ggml_tensor* kernel = random_tensor(ctx, GGML_TYPE_F32, {127, 1, 288}, rng);
    return transcribe::moonshine::sample_conv(ctx, kernel, samples, 64);
  });
}

BENCHMARK(BM_DepthwiseConv)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_F16MatrixVector)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_StepCrossAttention)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SampleConv)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
