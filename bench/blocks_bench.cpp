// One conformer layer (d 1024, 8 heads, feed-forward 4096, kernel 9, 125 frames) and
// one causal language-model decode step (hidden 1024, 16 query over 8 kv heads of 128,
// intermediate 3072, 512 cached positions) at real size with F16 weights, on the CPU
// with 1, 2 and 8 threads. Reports the achieved GFLOP/s of the matrix products and
// attention.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/core/causal_lm.h"
#include "engine/core/conformer.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

using namespace transcribe;

class Graph {
 public:
  explicit Graph(size_t bytes) {
    ggml_init_params ip{bytes, nullptr, false};
    ctx_ = ggml_init(ip);
  }
  ~Graph() { ggml_free(ctx_); }
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;
  ggml_context* ctx() const { return ctx_; }

  // Deterministic small values, so no product overflows F16.
  ggml_tensor* weight(std::initializer_list<int64_t> ne, ggml_type type = GGML_TYPE_F16) {
    std::vector<int64_t> shape(ne);
    ggml_tensor* t = ggml_new_tensor(ctx_, type, static_cast<int>(shape.size()), shape.data());
    const int64_t n = ggml_nelements(t);
    for (int64_t i = 0; i < n; ++i) {
      const float v = 0.02f * std::sin(0.37f * static_cast<float>(i % 9973));
      if (type == GGML_TYPE_F16) static_cast<ggml_fp16_t*>(t->data)[i] = ggml_fp32_to_fp16(v);
      else static_cast<float*>(t->data)[i] = v;
    }
    return t;
  }

 private:
  ggml_context* ctx_;
};

// Floating-point operations of the graph's matrix products and attention.
double graph_flops(ggml_cgraph* gf) {
  double flops = 0;
  for (int i = 0; i < ggml_graph_n_nodes(gf); ++i) {
    const ggml_tensor* t = ggml_graph_node(gf, i);
    if (t->op == GGML_OP_MUL_MAT) {
      flops += 2.0 * static_cast<double>(t->src[0]->ne[0]) * static_cast<double>(ggml_nelements(t));
    } else if (t->op == GGML_OP_FLASH_ATTN_EXT) {
      const ggml_tensor* q = t->src[0];
      const ggml_tensor* k = t->src[1];
      flops += 4.0 * static_cast<double>(q->ne[0]) * static_cast<double>(q->ne[1] * q->ne[2] * q->ne[3]) *
               static_cast<double>(k->ne[1]);
    }
  }
  return flops;
}

void run(benchmark::State& state, ggml_cgraph* gf) {
  const int threads = static_cast<int>(state.range(0));
  ggml_cplan plan = ggml_graph_plan(gf, threads, nullptr);
  std::vector<uint8_t> work(plan.work_size);
  plan.work_data = work.data();
  for (auto _ : state) {
    if (ggml_graph_compute(gf, &plan) != GGML_STATUS_SUCCESS) state.SkipWithError("compute failed");
  }
  state.counters["GFLOP/s"] =
      benchmark::Counter(graph_flops(gf) / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ConformerLayer(benchmark::State& state) {
  const int d = 1024, heads = 8, ff = 4096, k = 9, t = 125;
  Graph g(size_t{1} << 30);
  conformer::BlockView v;
  for (auto [w1, w2, b1, b2, nw, nb] :
       {std::tuple{&v.ff1_up.w, &v.ff1_down.w, &v.ff1_up.b, &v.ff1_down.b, &v.ff1_norm.w, &v.ff1_norm.b},
        std::tuple{&v.ff2_up.w, &v.ff2_down.w, &v.ff2_up.b, &v.ff2_down.b, &v.ff2_norm.w, &v.ff2_norm.b}}) {
    *w1 = g.weight({d, ff});
    *w2 = g.weight({ff, d});
    *b1 = g.weight({ff}, GGML_TYPE_F32);
    *b2 = g.weight({d}, GGML_TYPE_F32);
    *nw = g.weight({d}, GGML_TYPE_F32);
    *nb = g.weight({d}, GGML_TYPE_F32);
  }
  for (ggml_tensor** w : {&v.q.w, &v.k.w, &v.v.w, &v.out.w, &v.pos_w}) *w = g.weight({d, d});
  for (ggml_tensor** b :
       {&v.q.b, &v.k.b, &v.v.b, &v.out.b, &v.attn_norm.w, &v.attn_norm.b, &v.conv_norm.w, &v.conv_norm.b, &v.out_norm.w,
        &v.out_norm.b, &v.conv_dw.b, &v.conv_pw2.b, &v.conv_bn_scale, &v.conv_bn_shift}) {
    *b = g.weight({d}, GGML_TYPE_F32);
  }
  v.pos_bias_u = g.weight({d / heads, heads}, GGML_TYPE_F32);
  v.pos_bias_v = g.weight({d / heads, heads}, GGML_TYPE_F32);
  v.conv_pw1.w = g.weight({1, d, 2 * d});
  v.conv_pw1.b = g.weight({2 * d}, GGML_TYPE_F32);
  v.conv_dw.w = g.weight({k, 1, d});
  v.conv_pw2.w = g.weight({1, d, d});
  conformer::BlockParams p;
  p.d_model = d;
  p.n_heads = heads;
  p.kernel_size = k;
  p.use_flash = state.range(1) != 0;
  p.direct_pw = true;
  p.direct_dw = true;
  ggml_tensor* x = g.weight({d, t, 1}, GGML_TYPE_F32);
  ggml_tensor* pos = g.weight({d, 2 * t - 1}, GGML_TYPE_F32);
  ggml_cgraph* gf = ggml_new_graph_custom(g.ctx(), 4096, false);
  ggml_build_forward_expand(gf, conformer::build_conformer_block(g.ctx(), x, pos, v, p));
  run(state, gf);
}

void BM_CausalLmStep(benchmark::State& state) {
  const int hidden = 1024, heads = 16, kv_heads = 8, hd = 128, inter = 3072, n_ctx = 2048, kv_len = 512;
  Graph g(size_t{256} << 20);
  ggml_backend_t cpu = ggml_backend_cpu_init();
  causal_lm::KvCache cache;
  causal_lm::kv_init(cache, cpu, n_ctx, kv_heads, hd, 1, GGML_TYPE_F16);
  causal_lm::BlockView v;
  v.attn_norm_w = g.weight({hidden}, GGML_TYPE_F32);
  v.ffn_norm_w = g.weight({hidden}, GGML_TYPE_F32);
  v.q_w = g.weight({hidden, heads * hd});
  v.k_w = g.weight({hidden, kv_heads * hd});
  v.v_w = g.weight({hidden, kv_heads * hd});
  v.o_w = g.weight({heads * hd, hidden});
  v.q_norm_w = g.weight({hd}, GGML_TYPE_F32);
  v.k_norm_w = g.weight({hd}, GGML_TYPE_F32);
  v.gate_up_w = g.weight({hidden, 2 * inter});
  v.down_w = g.weight({inter, hidden});
  const causal_lm::BlockParams p{heads, kv_heads, hd, 0, 1e-6f, 1000000.0f};
  ggml_tensor* x = g.weight({hidden, 1}, GGML_TYPE_F32);
  ggml_tensor* mask = g.weight({kv_len, 1});
  for (int j = 0; j < kv_len; ++j) static_cast<ggml_fp16_t*>(mask->data)[j] = ggml_fp32_to_fp16(0.0f);
  ggml_tensor* positions = ggml_new_tensor_1d(g.ctx(), GGML_TYPE_I32, 1);
  static_cast<int32_t*>(positions->data)[0] = kv_len - 1;
  ggml_tensor* rows = ggml_new_tensor_1d(g.ctx(), GGML_TYPE_I64, 1);
  static_cast<int64_t*>(rows->data)[0] = kv_len - 1;
  ggml_cgraph* gf = ggml_new_graph_custom(g.ctx(), 1024, false);
  ggml_build_forward_expand(gf, causal_lm::block_step(g.ctx(), gf, x, v, p, cache, 0, kv_len, mask, positions,
                                                      rows, state.range(1) != 0));
  run(state, gf);
  cache.free();
  ggml_backend_free(cpu);
}

}  // namespace

// Arguments: threads, flash attention.
BENCHMARK(BM_ConformerLayer)->ArgsProduct({{1, 2, 8}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CausalLmStep)->ArgsProduct({{1, 2, 8}, {0, 1}})->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
