#include "engine/core/causal_lm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/blocks_testutil.h"
#include "engine/core/log_capture_for_tests.h"
#include "ggml-cpu.h"
#include "tests/testkit/testkit.h"

namespace transcribe::causal_lm {
namespace {

using blocks_test::expect_near_all;
using blocks_test::Fixture;
using blocks_test::HostGraph;

constexpr float kTol = 1e-4f;

struct CpuBackend {
  ggml_backend_t b = ggml_backend_cpu_init();
  ~CpuBackend() { ggml_backend_free(b); }
};

TEST(CausalLmKvCache, InitAllocatesZeroedTensorsAndRefusesOtherTypes) {
  CpuBackend cpu;
  {
    KvCache cache;
    ASSERT_TRUE(kv_init(cache, cpu.b, 2048, 8, 128, 28, GGML_TYPE_F16));
    for (ggml_tensor* t : {cache.k, cache.v}) {
      EXPECT_EQ(ggml_nelements(t), 58'720'256);
      EXPECT_EQ(t->type, GGML_TYPE_F16);
      const auto* p = static_cast<const uint16_t*>(t->data);
      size_t nonzero = 0;
      for (int64_t i = 0; i < ggml_nelements(t); ++i) nonzero += p[i] != 0;
      EXPECT_EQ(nonzero, 0u);
    }
    EXPECT_STREQ(ggml_get_name(cache.k), "kv_self_k");
    EXPECT_STREQ(ggml_get_name(cache.v), "kv_self_v");
    EXPECT_EQ(cache.n_ctx, 2048);
    EXPECT_EQ(cache.n_seq, 1u);
    cache.free();
    cache.free();  // harmless
    EXPECT_EQ(cache.k, nullptr);
    EXPECT_EQ(cache.buffer, nullptr);
  }
  KvCache cache;
  testing::LogCapture log;
  EXPECT_FALSE(kv_init(cache, cpu.b, 16, 1, 8, 1, 2));
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "causal_lm kv_init: unsupported kv_type=2")) << log.all();
  EXPECT_EQ(cache.ctx, nullptr);
}

// Both owners release their backend buffer through the fenced free, so a fault in
// ggml's teardown is logged and contained instead of escaping a destructor.
TEST(CausalLmTeardown, CacheAndPackedWeightsFreeThroughTheFence) {
  CpuBackend cpu;
  const std::string warning =
      "ggml_backend_buffer_free threw during teardown (contained; resource may leak): "
      "TRANZODEZO_TEST_TEARDOWN_THROW fault injection";
  ggml_init_params ip{2 * ggml_tensor_overhead(), nullptr, true};
  ggml_context* wctx = ggml_init(ip);
  ggml_tensor* gate = ggml_new_tensor_2d(wctx, GGML_TYPE_F32, 4, 2);
  ggml_tensor* up = ggml_new_tensor_2d(wctx, GGML_TYPE_F32, 4, 2);
  ggml_backend_buffer_t wbuf = ggml_backend_alloc_ctx_tensors(wctx, cpu.b);
  ASSERT_NE(wbuf, nullptr);

  KvCache cache;
  ASSERT_TRUE(kv_init(cache, cpu.b, 4, 1, 8, 1, GGML_TYPE_F32));
  ggml_tensor* packed = nullptr;
  PackedGateUpHandles handles;
  const GateUpEntry entry[] = {{gate, up, &packed}};
  ASSERT_TRUE(pack_gate_up(cpu.b, 4, 2, entry, handles, "test"));

  testing::LogCapture log;
  testkit::ScopedEnv env("TRANZODEZO_TEST_TEARDOWN_THROW", "1");
  cache.free();
  EXPECT_EQ(log.records().size(), 1u) << log.all();
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_WARN, warning)) << log.all();
  EXPECT_EQ(cache.buffer, nullptr);
  EXPECT_EQ(cache.ctx, nullptr);
  cache.free();  // nothing left to free, nothing logged
  EXPECT_EQ(log.records().size(), 1u) << log.all();

  log.clear();
  handles.free();
  EXPECT_EQ(log.records().size(), 1u) << log.all();
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_WARN, warning)) << log.all();
  EXPECT_EQ(handles.buffer, nullptr);
  EXPECT_EQ(handles.ctx, nullptr);
  handles.free();
  EXPECT_EQ(log.records().size(), 1u) << log.all();

  ggml_backend_buffer_free(wbuf);
  ggml_free(wctx);
}

struct Layer {
  BlockView view;
  BlockParams params;
};

Layer load_layer(HostGraph& g, const Fixture& fx) {
  Layer l;
  l.view.attn_norm_w = fx.load(g, "attn_norm_w");
  l.view.ffn_norm_w = fx.load(g, "ffn_norm_w");
  l.view.q_w = fx.load(g, "q_w");
  l.view.k_w = fx.load(g, "k_w");
  l.view.v_w = fx.load(g, "v_w");
  l.view.o_w = fx.load(g, "o_w");
  l.view.q_norm_w = fx.load(g, "q_norm_w");
  l.view.k_norm_w = fx.load(g, "k_norm_w");
  l.view.gate_up_w = fx.load(g, "gate_up_w");
  l.view.down_w = fx.load(g, "down_w");
  l.params.n_heads = fx.params()["heads"];
  l.params.n_kv_heads = fx.params()["kv_heads"];
  l.params.head_dim = fx.params()["head_dim"];
  l.params.rms_eps = fx.params()["eps"];
  l.params.rope_theta = fx.params()["rope_base"];
  return l;
}

// Query row r (at position first + r) sees cache positions 0 .. first + r.
ggml_tensor* causal_mask(HostGraph& g, int kv_len, int rows, int first) {
  std::vector<float> m(static_cast<size_t>(kv_len) * rows);
  for (int r = 0; r < rows; ++r)
    for (int j = 0; j < kv_len; ++j) m[r * kv_len + j] = j <= first + r ? 0.0f : -INFINITY;
  return g.tensor({kv_len, rows}, m, GGML_TYPE_F16);
}

std::vector<int64_t> range(int from, int n) {
  std::vector<int64_t> v(n);
  for (int i = 0; i < n; ++i) v[i] = from + i;
  return v;
}

// Rows [from, from + n) of an [hidden, N] tensor's data.
std::vector<float> rows(const std::vector<float>& all, int hidden, int from, int n) {
  return {all.begin() + from * hidden, all.begin() + (from + n) * hidden};
}

TEST(CausalLmLayer, PrefillStepAndStepNMatchTheReference) {
  const Fixture fx("causal_lm_layer.json");
  const int hidden = fx.params()["hidden"], n = fx.params()["tokens"];
  const std::vector<float> x_all = fx.data("x"), want = fx.data("out");
  CpuBackend cpu;
  for (bool flash : {false, true}) {
    SCOPED_TRACE(flash ? "flash" : "plain");
    HostGraph g;
    const Layer l = load_layer(g, fx);
    KvCache cache;
    ASSERT_TRUE(kv_init(cache, cpu.b, 16, l.params.n_kv_heads, l.params.head_dim, 2, GGML_TYPE_F32));
    const int layer = 1;

    // The whole prompt at once.
    {
      ggml_cgraph* gf = g.new_graph();
      ggml_tensor* y = block_prefill(g.ctx(), gf, g.tensor({hidden, n}, x_all), l.view, l.params, cache, layer,
                                     n, causal_mask(g, n, n, 0), g.ints({n}, range(0, n), GGML_TYPE_I32),
                                     BlockOpts{flash, false, 0, 1});
      expect_near_all(g.compute(y, 2, gf), want, kTol, "prefill");
    }
    // Only the last row continues: it equals the last row of the full prefill.
    {
      ggml_cgraph* gf = g.new_graph();
      ggml_tensor* y = block_prefill(g.ctx(), gf, g.tensor({hidden, n}, x_all), l.view, l.params, cache, layer,
                                     n, causal_mask(g, n, n, 0), g.ints({n}, range(0, n), GGML_TYPE_I32),
                                     BlockOpts{flash, true, 0, 1});
      EXPECT_EQ(y->ne[1], 1);
      expect_near_all(g.compute(y, 2, gf), rows(want, hidden, n - 1, 1), kTol, "last row");
    }
    // A three-token prompt, then one token at a time in a graph sized for kv_len = n.
    const int first = 3;
    {
      ggml_cgraph* gf = g.new_graph();
      ggml_tensor* y = block_prefill(g.ctx(), gf, g.tensor({hidden, first}, rows(x_all, hidden, 0, first)),
                                     l.view, l.params, cache, layer, first, causal_mask(g, first, first, 0),
                                     g.ints({first}, range(0, first), GGML_TYPE_I32), BlockOpts{flash, false, 0, 1});
      expect_near_all(g.compute(y, 2, gf), rows(want, hidden, 0, first), kTol, "short prompt");
    }
    for (int p = first; p < n - 1; ++p) {
      ggml_cgraph* gf = g.new_graph();
      ggml_tensor* y = block_step(g.ctx(), gf, g.tensor({hidden, 1}, rows(x_all, hidden, p, 1)), l.view,
                                  l.params, cache, layer, n, causal_mask(g, n, 1, p),
                                  g.ints({1}, {p}, GGML_TYPE_I32), g.ints({1}, {p}, GGML_TYPE_I64), flash);
      expect_near_all(g.compute(y, 2, gf), rows(want, hidden, p, 1), kTol, "step " + std::to_string(p));
    }
    // Re-verify the last two positions together (as a draft check would).
    {
      ggml_cgraph* gf = g.new_graph();
      ggml_tensor* y = block_step_n(g.ctx(), gf, g.tensor({hidden, 2}, rows(x_all, hidden, n - 2, 2)), l.view,
                                    l.params, cache, layer, 2, n, causal_mask(g, n, 2, n - 2),
                                    g.ints({2}, range(n - 2, 2), GGML_TYPE_I32),
                                    g.ints({2}, range(n - 2, 2), GGML_TYPE_I64), flash);
      expect_near_all(g.compute(y, 2, gf), rows(want, hidden, n - 2, 2), kTol, "step_n");
    }
    // Layer 0's slab was never written.
    const auto* k = static_cast<const float*>(cache.k->data);
    const size_t slab = 16 * l.params.n_kv_heads * l.params.head_dim;
    EXPECT_EQ(std::count(k, k + slab, 0.0f), static_cast<long>(slab));
    EXPECT_NE(k[slab], 0.0f);
  }
}

TEST(CausalLmLayer, BatchedPrefillComputesEachSequence) {
  const Fixture fx("causal_lm_layer.json");
  const int hidden = fx.params()["hidden"], n = fx.params()["tokens"];
  std::vector<float> x2 = fx.data("x");
  x2.insert(x2.end(), x2.begin(), x2.end());
  std::vector<float> want2 = fx.data("out");
  want2.insert(want2.end(), want2.begin(), want2.end());
  CpuBackend cpu;
  HostGraph g;
  const Layer l = load_layer(g, fx);
  KvCache cache;
  ASSERT_TRUE(kv_init_batched(cache, cpu.b, 8, l.params.n_kv_heads, l.params.head_dim, 2, GGML_TYPE_F32, 2));
  EXPECT_STREQ(ggml_get_name(cache.k), "kv_self_k_batched");
  std::vector<float> mask;
  for (int s = 0; s < 2; ++s)
    for (int r = 0; r < n; ++r)
      for (int j = 0; j < n; ++j) mask.push_back(j <= r ? 0.0f : -INFINITY);
  std::vector<int64_t> pos = range(0, n);
  pos.insert(pos.end(), pos.begin(), pos.end());
  ggml_cgraph* gf = g.new_graph();
  ggml_tensor* y = block_prefill_batched(g.ctx(), gf, g.tensor({hidden, n, 2}, x2), l.view, l.params, cache, 1, n,
                                         g.tensor({n, n, 1, 2}, mask, GGML_TYPE_F16),
                                         g.ints({2 * n}, pos, GGML_TYPE_I32), true);
  ASSERT_NE(y, nullptr);
  expect_near_all(g.compute(y, 2, gf), want2, kTol, "batched prefill");

  testing::LogCapture log;
  EXPECT_EQ(block_step_batched(g.ctx(), gf, g.tensor({hidden, 1, 2}, std::vector<float>(2 * hidden)), l.view,
                               l.params, cache, 0, n, nullptr, nullptr, nullptr, false),
            nullptr);
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "causal_lm block_step_batched: non-flash path unsupported"));
}

// The slab a prompt is written to follows from the sequence index and the cache's
// sequence count; a count or index the cache does not have would write another
// layer's or sequence's keys, so the builder refuses it and adds nothing.
TEST(CausalLmLayer, PrefillRefusesASequenceTheCacheDoesNotHave) {
  const Fixture fx("causal_lm_layer.json");
  const int hidden = fx.params()["hidden"], n = 2;
  CpuBackend cpu;
  HostGraph g;
  const Layer l = load_layer(g, fx);
  KvCache single, pair;
  ASSERT_TRUE(kv_init(single, cpu.b, 8, l.params.n_kv_heads, l.params.head_dim, 2, GGML_TYPE_F32));
  ASSERT_TRUE(kv_init_batched(pair, cpu.b, 8, l.params.n_kv_heads, l.params.head_dim, 2, GGML_TYPE_F32, 2));
  struct Case {
    const KvCache* cache;
    int32_t seq, n_seq;
    const char* message;  // null: accepted
  };
  const Case cases[] = {
      {&single, 0, 1, nullptr},
      {&pair, 1, 2, nullptr},
      {&single, 0, 2, "causal_lm block_prefill: n_seq 2 does not match the cache's 1"},
      {&pair, 0, 1, "causal_lm block_prefill: n_seq 1 does not match the cache's 2"},
      {&pair, 2, 2, "causal_lm block_prefill: seq 2 outside [0, 2)"},
      {&single, -1, 1, "causal_lm block_prefill: seq -1 outside [0, 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("seq " + std::to_string(c.seq) + " of " + std::to_string(c.n_seq));
    testing::LogCapture log;
    ggml_cgraph* gf = g.new_graph();
    ggml_tensor* y = block_prefill(g.ctx(), gf, g.filled({hidden, n}, 0.5f), l.view, l.params, *c.cache, 1, n,
                                   causal_mask(g, n, n, 0), g.ints({n}, range(0, n), GGML_TYPE_I32),
                                   BlockOpts{false, false, c.seq, c.n_seq});
    if (c.message == nullptr) {
      EXPECT_NE(y, nullptr);
      EXPECT_TRUE(log.records().empty()) << log.all();
    } else {
      EXPECT_EQ(y, nullptr);
      EXPECT_EQ(ggml_graph_n_nodes(gf), 0);
      EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, c.message)) << log.all();
    }
  }
}

// 16 query heads over 8 kv heads: kv head g's values are all g + 1, the output
// projection is the identity and the feed-forward is zero, so the layer output of query
// head h is x + (kv head of h) + 1.
TEST(CausalLmLayer, GroupedQueryHeadsShareConsecutively) {
  const int heads = 16, kv_heads = 8, hd = 2, hidden = heads * hd, n = 3;
  CpuBackend cpu;
  for (bool flash : {false, true}) {
    HostGraph g;
    BlockView v;
    BlockParams p{heads, kv_heads, hd, 0, 1e-6f, 10000.0f};
    std::vector<float> wv(hidden * kv_heads * hd), eye(hidden * hidden, 0.0f);
    for (int r = 0; r < kv_heads * hd; ++r)
      for (int c = 0; c < hidden; ++c) wv[r * hidden + c] = static_cast<float>(r / hd + 1) / hidden;
    for (int i = 0; i < hidden; ++i) eye[i * hidden + i] = 1.0f;
    v.attn_norm_w = g.filled({hidden}, 1.0f);
    v.ffn_norm_w = g.filled({hidden}, 1.0f);
    v.q_w = g.filled({hidden, hidden}, 0.05f);
    v.k_w = g.filled({hidden, kv_heads * hd}, 0.03f);
    v.v_w = g.tensor({hidden, kv_heads * hd}, wv);
    v.o_w = g.tensor({hidden, hidden}, eye);
    v.gate_up_w = g.filled({hidden, 8}, 0.0f);
    v.down_w = g.filled({4, hidden}, 0.0f);
    KvCache cache;
    ASSERT_TRUE(kv_init(cache, cpu.b, 4, kv_heads, hd, 1, GGML_TYPE_F32));
    ggml_cgraph* gf = g.new_graph();
    ggml_tensor* y = block_prefill(g.ctx(), gf, g.filled({hidden, n}, 2.0f), v, p, cache, 0, n,
                                   causal_mask(g, n, n, 0), g.ints({n}, range(0, n), GGML_TYPE_I32),
                                   BlockOpts{flash, false, 0, 1});
    const std::vector<float> out = g.compute(y, 2, gf);
    for (int t = 0; t < n; ++t) {
      for (int h = 0; h < heads; ++h) {
        const float want = 2.0f + static_cast<float>(h * kv_heads / heads + 1);
        EXPECT_NEAR(out[t * hidden + h * hd], want, 1e-4f) << "flash " << flash << " head " << h;
      }
    }
    EXPECT_NEAR(out[0], 3.0f, 1e-4f);             // head 0 -> kv head 0
    EXPECT_NEAR(out[1 * hd], 3.0f, 1e-4f);        // head 1 -> kv head 0
    EXPECT_NEAR(out[15 * hd], 10.0f, 1e-4f);      // head 15 -> kv head 7
  }
}

TEST(CausalLmPackGateUp, PacksGateRowsFirstAndRefusesMismatches) {
  CpuBackend cpu;
  const int hidden = 32, inter = 3;
  ggml_init_params ip{8 * ggml_tensor_overhead(), nullptr, true};
  ggml_context* wctx = ggml_init(ip);
  ggml_tensor* gate = ggml_new_tensor_2d(wctx, GGML_TYPE_F32, hidden, inter);
  ggml_tensor* up = ggml_new_tensor_2d(wctx, GGML_TYPE_F32, hidden, inter);
  ggml_tensor* gate16 = ggml_new_tensor_2d(wctx, GGML_TYPE_F16, hidden, inter);
  ggml_tensor* up_q8 = ggml_new_tensor_2d(wctx, GGML_TYPE_Q8_0, hidden, inter);
  ggml_backend_buffer_t wbuf = ggml_backend_alloc_ctx_tensors(wctx, cpu.b);
  ASSERT_NE(wbuf, nullptr);
  std::vector<float> gv(hidden * inter), uv(hidden * inter);
  for (size_t i = 0; i < gv.size(); ++i) {
    gv[i] = static_cast<float>(i);
    uv[i] = -static_cast<float>(i) - 1;
  }
  ggml_backend_tensor_set(gate, gv.data(), 0, ggml_nbytes(gate));
  ggml_backend_tensor_set(up, uv.data(), 0, ggml_nbytes(up));

  ggml_tensor* packed = nullptr;
  {
    PackedGateUpHandles h;
    const GateUpEntry ok[] = {{gate, up, &packed}};
    ASSERT_TRUE(pack_gate_up(cpu.b, hidden, inter, ok, h, "test"));
    ASSERT_NE(packed, nullptr);
    EXPECT_EQ(packed->ne[0], hidden);
    EXPECT_EQ(packed->ne[1], 2 * inter);
    std::vector<float> got(hidden * 2 * inter);
    ggml_backend_tensor_get(packed, got.data(), 0, ggml_nbytes(packed));
    std::vector<float> want = gv;
    want.insert(want.end(), uv.begin(), uv.end());
    EXPECT_EQ(got, want);
  }
  struct Case {
    const char* what;
    int hidden;
    GateUpEntry entry;
    const char* message;
  };
  const Case cases[] = {
      {"type mismatch", hidden, {gate16, up_q8, &packed}, "test: pack_gate_up entry 0 gate/up type mismatch (1 vs 8)"},
      {"null member", hidden, {gate, nullptr, &packed}, "test: pack_gate_up entry 0 has null member"},
      {"bad hidden", 0, {gate, up, &packed}, "test: pack_gate_up invalid args (hidden=0 intermediate=3 n=1)"},
      {"size mismatch", hidden * 2, {gate, up, &packed}, "test: pack_gate_up size mismatch (1536 vs 384 + 384)"},
  };
  for (const Case& c : cases) {
    PackedGateUpHandles h;
    testing::LogCapture log;
    EXPECT_FALSE(pack_gate_up(cpu.b, c.hidden, inter, std::span(&c.entry, 1), h, "test")) << c.what;
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, c.message)) << c.what << ": " << log.all();
  }
  ggml_backend_buffer_free(wbuf);
  ggml_free(wctx);
}

}  // namespace
}  // namespace transcribe::causal_lm
