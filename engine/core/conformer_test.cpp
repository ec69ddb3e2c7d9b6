#include "engine/core/conformer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/core/blocks_testutil.h"
#include "engine/core/log_capture_for_tests.h"
#include "tests/testkit/testkit.h"

namespace transcribe::conformer {
namespace {

using blocks_test::expect_near_all;
using blocks_test::Fixture;
using blocks_test::HostGraph;

constexpr float kTol = 1e-4f;
// The flash path carries the position scores as an F16 mask, which rounds logits of
// order one by up to ~5e-4; everything else stays in F32.
constexpr float kFlashTol = 1e-3f;

BlockView load_block(HostGraph& g, const Fixture& fx) {
  BlockView v;
  struct Slot {
    const char* name;
    ggml_tensor** dst;
  };
  const Slot slots[] = {
      {"ff1_norm_w", &v.ff1_norm.w},       {"ff1_norm_b", &v.ff1_norm.b},       {"ff1_w1", &v.ff1_up.w},
      {"ff1_b1", &v.ff1_up.b},             {"ff1_w2", &v.ff1_down.w},           {"ff1_b2", &v.ff1_down.b},
      {"attn_norm_w", &v.attn_norm.w},     {"attn_norm_b", &v.attn_norm.b},     {"q_w", &v.q.w},
      {"q_b", &v.q.b},                     {"k_w", &v.k.w},                     {"k_b", &v.k.b},
      {"v_w", &v.v.w},                     {"v_b", &v.v.b},                     {"out_w", &v.out.w},
      {"out_b", &v.out.b},                 {"pos_w", &v.pos_w},                 {"pos_bias_u", &v.pos_bias_u},
      {"pos_bias_v", &v.pos_bias_v},       {"conv_norm_w", &v.conv_norm.w},     {"conv_norm_b", &v.conv_norm.b},
      {"conv_pw1_w", &v.conv_pw1.w},       {"conv_pw1_b", &v.conv_pw1.b},       {"conv_dw_w", &v.conv_dw.w},
      {"conv_dw_b", &v.conv_dw.b},         {"conv_pw2_w", &v.conv_pw2.w},       {"conv_pw2_b", &v.conv_pw2.b},
      {"conv_bn_scale", &v.conv_bn_scale}, {"conv_bn_shift", &v.conv_bn_shift}, {"conv_ln_w", &v.conv_ln.w},
      {"conv_ln_b", &v.conv_ln.b},         {"ff2_norm_w", &v.ff2_norm.w},       {"ff2_norm_b", &v.ff2_norm.b},
      {"ff2_w1", &v.ff2_up.w},             {"ff2_b1", &v.ff2_up.b},             {"ff2_w2", &v.ff2_down.w},
      {"ff2_b2", &v.ff2_down.b},           {"out_norm_w", &v.out_norm.w},       {"out_norm_b", &v.out_norm.b},
  };
  for (const Slot& s : slots) *s.dst = fx.load(g, s.name);
  return v;
}

BlockParams small_params(const Fixture& fx) {
  BlockParams p;
  p.d_model = fx.params()["d"];
  p.n_heads = fx.params()["heads"];
  p.kernel_size = fx.params()["kernel"];
  return p;
}

TEST(ConformerBlock, MatchesReferenceOnEveryPath) {
  const Fixture fx("conformer_block.json");
  struct Case {
    const char* what;
    bool flash, direct_pw, direct_dw;
    int norm_kind;
    bool window;
    const char* expected;
  };
  const Case cases[] = {
      {"plain, batch norm", false, false, false, 0, false, "out_bn"},
      {"flash, batch norm", true, false, false, 0, false, "out_bn"},
      {"plain, direct convolutions", false, true, true, 0, false, "out_bn"},
      {"flash, direct convolutions", true, true, true, 0, false, "out_bn"},
      {"plain, layer norm", false, false, false, 1, false, "out_ln"},
      {"flash, layer norm", true, true, false, 1, false, "out_ln"},
      {"plain, window 2/1", false, false, false, 0, true, "out_win"},
      {"flash, window 2/1", true, false, true, 0, true, "out_win"},
  };
  for (const Case& c : cases) {
    HostGraph g;
    const BlockView view = load_block(g, fx);
    BlockParams p = small_params(fx);
    p.use_flash = c.flash;
    p.direct_pw = c.direct_pw;
    p.direct_dw = c.direct_dw;
    p.conv_norm_kind = c.norm_kind;
    if (c.window) {
      p.att_left = 2;
      p.att_right = 1;
    }
    std::vector<std::string> stages;
    BlockObserver obs{[](void* u, const char* stage, ggml_tensor*) {
                        static_cast<std::vector<std::string>*>(u)->push_back(stage);
                      },
                      &stages};
    ggml_tensor* x = fx.load(g, "x");
    ggml_tensor* pos = fx.load(g, c.window ? "pos_win" : "pos");
    ggml_tensor* y = build_conformer_block(g.ctx(), x, pos, view, p, &obs);
    ASSERT_NE(y, nullptr) << c.what;
    expect_near_all(g.compute(y), fx.data(c.expected), c.flash ? kFlashTol : kTol, c.what);
    EXPECT_EQ(stages, (std::vector<std::string>{"after_ff1", "after_attn", "after_conv", "after_ff2", "out"}));
  }
}

// With zero query, key and position weights every visible key scores the same, so with
// one-hot frames as values the output of query i is 1/n on exactly the keys it sees.
std::vector<std::vector<int>> visible_keys(bool flash, int left, int right, int t) {
  const int d = 16, heads = 4;
  HostGraph g;
  BlockView v;
  std::vector<float> eye(d * d, 0.0f);
  for (int i = 0; i < d; ++i) eye[i * d + i] = 1.0f;
  v.q.w = g.filled({d, d}, 0.0f);
  v.k.w = g.filled({d, d}, 0.0f);
  v.v.w = g.tensor({d, d}, eye);
  v.out.w = g.tensor({d, d}, eye);
  v.pos_w = g.filled({d, d}, 0.0f);
  v.pos_bias_u = g.filled({d / heads, heads}, 0.0f);
  v.pos_bias_v = g.filled({d / heads, heads}, 0.0f);
  BlockParams p;
  p.d_model = d;
  p.n_heads = heads;
  p.use_flash = flash;
  p.att_left = left;
  p.att_right = right;
  std::vector<float> frames(d * t, 0.0f);
  for (int j = 0; j < t; ++j) frames[j * d + j] = 1.0f;
  ggml_tensor* x = g.tensor({d, t, 1}, frames);
  ggml_tensor* pos = g.filled({d, left + right + 1}, 0.5f);
  const std::vector<float> out = g.compute(rel_pos_mhsa(g.ctx(), x, pos, v, p));
  std::vector<std::vector<int>> seen(t);
  for (int i = 0; i < t; ++i) {
    for (int j = 0; j < t; ++j) {
      if (out[i * d + j] > 1e-6f) seen[i].push_back(j);
    }
  }
  return seen;
}

TEST(ConformerAttention, WindowLimitsVisibleKeys) {
  const int t = 12;
  struct Case {
    int left, right;
  };
  for (const Case c : {Case{2, 1}, Case{0, 0}, Case{3, 0}}) {
    for (bool flash : {false, true}) {
      const auto seen = visible_keys(flash, c.left, c.right, t);
      for (int i = 0; i < t; ++i) {
        std::vector<int> want;
        for (int j = std::max(0, i - c.left); j <= std::min(t - 1, i + c.right); ++j) want.push_back(j);
        EXPECT_EQ(seen[i], want) << "left " << c.left << " right " << c.right << " flash " << flash
                                 << " query " << i;
      }
    }
  }
}

TEST(ConformerAttention, RectangularQueriesMatchReferenceAndCheckLength) {
  const Fixture fx("conformer_block.json");
  HostGraph g;
  const BlockView view = load_block(g, fx);
  const BlockParams p = small_params(fx);
  ggml_tensor* xq = fx.load(g, "xq");
  ggml_tensor* xkv = fx.load(g, "xkv");
  ggml_tensor* y = rel_pos_mhsa(g.ctx(), xkv, fx.load(g, "pos_rect"), view, p, xq);
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(y->ne[1], 4);
  expect_near_all(g.compute(y), fx.data("mhsa_rect"), kTol, "rectangular");

  // One position short of T_q + T_kv - 1.
  ggml_tensor* short_pos = g.filled({16, 4 + 10 - 2}, 0.1f);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(rel_pos_mhsa(g.ctx(), xkv, short_pos, view, p, xq), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "conformer rel_pos_mhsa: rectangular pos_emb length 12 != T_q + T_kv - 1 = 13\n");
}

TEST(ConformerBlock, StreamingCachesKeepTheLastFrames) {
  const Fixture fx("conformer_block.json");
  const int d = 16, t = 4, r = 6;
  for (bool kv_caches : {false, true}) {
    HostGraph g;
    const BlockView view = load_block(g, fx);
    BlockParams p = small_params(fx);
    std::vector<float> cache(d * r);
    for (size_t i = 0; i < cache.size(); ++i) cache[i] = 0.01f * static_cast<float>(i);
    p.attn_cache_in = g.tensor({d, r, 1}, cache);
    p.attn_cache_out = g.filled({d, r, 1}, -7.0f);
    if (kv_caches) {
      p.k_cache_in = g.tensor({d, r, 1}, cache);
      p.v_cache_in = g.tensor({d, r, 1}, cache);
      p.k_cache_out = g.filled({d, r, 1}, -7.0f);
      p.v_cache_out = g.filled({d, r, 1}, -7.0f);
    }
    ggml_cgraph* gf = g.new_graph();
    p.graph = gf;
    std::vector<float> xs(d * t);
    for (size_t i = 0; i < xs.size(); ++i) xs[i] = std::sin(0.3f * static_cast<float>(i));
    ggml_tensor* x = g.tensor({d, t, 1}, xs);
    ggml_tensor* y = build_conformer_block(g.ctx(), x, g.filled({d, t + r + t - 1}, 0.2f), view, p);
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(y->ne[1], t);
    g.compute(y, 2, gf);
    // The first r - t frames of the new cache are the last frames of the old one.
    ggml_tensor* outs[] = {p.attn_cache_out, p.k_cache_out, p.v_cache_out};
    for (ggml_tensor* out : outs) {
      if (out == nullptr) continue;
      const std::vector<float> got = HostGraph::read(out);
      if (out == p.attn_cache_out && kv_caches) {
        // With key and value caches the attention input cache is read but not rewritten.
        EXPECT_EQ(got[0], -7.0f);
        continue;
      }
      for (int i = 0; i < d * (r - t); ++i) ASSERT_EQ(got[i], cache[d * t + i]) << i;
      EXPECT_NE(got[d * (r - t)], -7.0f);
    }
  }
}

TEST(ConformerConvModule, PaddingKeepsFrameCountAndCacheCarriesContext) {
  const Fixture fx("conformer_block.json");
  const int d = 16, t = 5, k = 9;
  std::vector<float> xs(d * t);
  for (size_t i = 0; i < xs.size(); ++i) xs[i] = std::cos(0.17f * static_cast<float>(i));

  auto run = [&](int left, int right, bool with_cache, std::vector<float>* cache_out) {
    HostGraph g;
    const BlockView view = load_block(g, fx);
    BlockParams p = small_params(fx);
    p.conv_left_pad = left;
    p.conv_right_pad = right;
    ggml_cgraph* gf = g.new_graph();
    p.graph = gf;
    if (with_cache) {
      std::vector<float> zeros(static_cast<size_t>(left) * d, 0.0f);
      std::vector<float> marked(zeros.size());
      for (size_t i = 0; i < marked.size(); ++i) marked[i] = static_cast<float>(i);
      p.conv_cache_in = g.tensor({left, d, 1}, cache_out != nullptr ? marked : zeros);
      p.conv_cache_out = g.filled({left, d, 1}, -7.0f);
    }
    ggml_tensor* y = conv_module(g.ctx(), g.tensor({d, t, 1}, xs), view, p);
    EXPECT_EQ(y->ne[0], d);
    EXPECT_EQ(y->ne[1], t);
    std::vector<float> out = g.compute(y, 2, gf);
    if (cache_out != nullptr) *cache_out = HostGraph::read(p.conv_cache_out);
    return out;
  };

  run(-1, -1, false, nullptr);  // symmetric (K - 1) / 2 = 4 each side
  const std::vector<float> causal = run(k - 1, 0, false, nullptr);
  // A cache of zeros is the same context as the zero frames prepended without one.
  expect_near_all(run(k - 1, 0, true, nullptr), causal, 1e-6f, "zero cache");

  // With T = 5 < 8 the new cache is the last 3 cached frames followed by the 5 new ones
  // (cache layout [frames, channels]).
  std::vector<float> cache_out;
  run(k - 1, 0, true, &cache_out);
  ASSERT_EQ(cache_out.size(), static_cast<size_t>((k - 1) * d));
  for (int c = 0; c < d; ++c) {
    for (int f = 0; f < 3; ++f) EXPECT_EQ(cache_out[c * (k - 1) + f], static_cast<float>(c * (k - 1) + 5 + f));
  }
}

TEST(ConformerConv, DepthwiseBatchOneAndTwoAgree) {
  const int t = 11, c = 6, k = 5;
  std::vector<float> x1(t * c), w(k * c);
  for (size_t i = 0; i < x1.size(); ++i) x1[i] = std::sin(0.7f * static_cast<float>(i));
  for (size_t i = 0; i < w.size(); ++i) w[i] = std::cos(0.3f * static_cast<float>(i));
  std::vector<float> x2 = x1;
  x2.insert(x2.end(), x1.begin(), x1.end());
  HostGraph g;
  ggml_tensor* kernel = g.tensor({k, 1, c}, w);
  const auto one = g.compute(conv_1d_dw_f32(g.ctx(), kernel, g.tensor({t, c, 1}, x1), 1, 2, 1));
  const auto two = g.compute(conv_1d_dw_f32(g.ctx(), kernel, g.tensor({t, c, 2}, x2), 1, 2, 1));
  ASSERT_EQ(two.size(), 2 * one.size());
  expect_near_all(std::vector<float>(two.begin(), two.begin() + one.size()), one, 1e-5f, "item 0");
  expect_near_all(std::vector<float>(two.begin() + one.size(), two.end()), one, 1e-5f, "item 1");
  // And against a direct sum for one output.
  float want = 0;
  for (int j = 0; j < k; ++j) {
    const int src = 3 + j - 2;
    want += w[2 * k + j] * x1[2 * t + src];
  }
  EXPECT_NEAR(one[2 * t + 3], want, 1e-5f);
}

// A convolution whose taps are no whole number of 16 (one channel of 3 x 3, three of
// 3 x 3) runs padded with zero taps; one of 32 taps runs as it is. Each must give the
// direct sum, at stride 2 with padding as a first convolution has it.
TEST(ConformerConv, TwoDimensionalConvolutionMatchesTheDirectSum) {
  struct Case {
    const char* name;
    int kw, kh, c_in;
    ggml_type kernel_type;
  };
  const Case cases[] = {{"one channel, F16 kernel", 3, 3, 1, GGML_TYPE_F16},
                        {"three channels, F32 kernel", 3, 3, 3, GGML_TYPE_F32},
                        {"thirty-two taps", 1, 1, 32, GGML_TYPE_F16}};
  const int w = 13, h = 10, c_out = 5, s = 2, pad = 1;
  for (const Case& c : cases) {
    std::vector<float> x(static_cast<size_t>(w * h * c.c_in)), k(static_cast<size_t>(c.kw * c.kh * c.c_in * c_out));
    for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.37f * static_cast<float>(i));
    // Kernel values F16 holds exactly, so both kernel types have one direct sum.
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<float>(static_cast<int>(i * 7 % 19) - 9) / 16.0f;
    HostGraph g;
    ggml_tensor* y = conv_2d_f32(g.ctx(), g.tensor({c.kw, c.kh, c.c_in, c_out}, k, c.kernel_type),
                                 g.tensor({w, h, c.c_in, 1}, x), s, s, pad, pad, 1, 1);
    const int wo = static_cast<int>(y->ne[0]), ho = static_cast<int>(y->ne[1]);
    ASSERT_EQ(y->ne[2], c_out) << c.name;
    const std::vector<float> got = g.compute(y);
    std::vector<float> want(got.size());
    for (int o = 0; o < c_out; ++o) {
      for (int oy = 0; oy < ho; ++oy) {
        for (int ox = 0; ox < wo; ++ox) {
          double sum = 0;
          for (int ci = 0; ci < c.c_in; ++ci) {
            for (int ky = 0; ky < c.kh; ++ky) {
              for (int kx = 0; kx < c.kw; ++kx) {
                const int ix = ox * s + kx - pad, iy = oy * s + ky - pad;
                if (ix < 0 || ix >= w || iy < 0 || iy >= h) continue;
                sum += static_cast<double>(k[((o * c.c_in + ci) * c.kh + ky) * c.kw + kx]) * x[(ci * h + iy) * w + ix];
              }
            }
          }
          want[(o * ho + oy) * wo + ox] = static_cast<float>(sum);
        }
      }
    }
    // The F16 path rounds its columns to F16.
    expect_near_all(got, want, c.kernel_type == GGML_TYPE_F16 && c.c_in > 1 ? 1e-2f : 1e-5f, c.name);
  }
}

TEST(ConformerConv, DirectSwitchesFollowTheEnvironment) {
  struct Case {
    const char *on, *off, *backend;
    bool want;
  };
  const Case cases[] = {
      {nullptr, nullptr, "CPU", true},
      {nullptr, "0", "CPU", true},
      {nullptr, "", "CPU", true},
      {nullptr, "1", "CPU", false},
      {"1", "1", "CPU", true},
      {"0", "1", "CPU", false},
      {nullptr, nullptr, "Vulkan0", false},
      {"yes", nullptr, "Vulkan0", true},
  };
  for (const Case& c : cases) {
    testkit::ScopedEnv on("TRANZODEZO_CONV_DIRECT_PW", c.on);
    testkit::ScopedEnv off("TRANZODEZO_CONV_NO_DIRECT_PW", c.off);
    EXPECT_EQ(detect_direct_pw(c.backend), c.want)
        << (c.on ? c.on : "-") << "/" << (c.off ? c.off : "-") << "/" << c.backend;
  }
  testkit::ScopedEnv on("TRANZODEZO_CONV_DIRECT_DW", nullptr);
  testkit::ScopedEnv off("TRANZODEZO_CONV_NO_DIRECT_DW", "1");
  EXPECT_FALSE(resolve_conv_direct("TRANZODEZO_CONV_DIRECT_DW", "TRANZODEZO_CONV_NO_DIRECT_DW", true));
  EXPECT_FALSE(resolve_conv_direct("TRANZODEZO_CONV_DIRECT_DW", "TRANZODEZO_CONV_NO_DIRECT_DW", false));
}

PreEncodeView load_pre_encode(HostGraph& g, const Fixture& fx, bool causal) {
  PreEncodeView v;
  v.conv0.w = fx.load(g, "conv0_w");
  v.conv0.b = fx.load(g, "conv0_b");
  v.dw1.w = fx.load(g, "dw1_w");
  v.dw1.b = fx.load(g, "dw1_b");
  v.pw1.w = fx.load(g, "pw1_w");
  v.pw1.b = fx.load(g, "pw1_b");
  v.dw2.w = fx.load(g, "dw2_w");
  v.dw2.b = fx.load(g, "dw2_b");
  v.pw2.w = fx.load(g, "pw2_w");
  v.pw2.b = fx.load(g, "pw2_b");
  v.out.w = fx.load(g, causal ? "out_w_causal" : "out_w");
  v.out.b = fx.load(g, "out_b");
  return v;
}

void fill_valid(ggml_tensor* mask, const std::vector<int>& lengths) {
  const int64_t t = mask->ne[1];
  for (size_t b = 0; b < lengths.size(); ++b) {
    for (int64_t i = 0; i < t; ++i) static_cast<float*>(mask->data)[b * t + i] = i < lengths[b] ? 1.0f : 0.0f;
  }
}

TEST(ConformerPreEncode, MatchesReferenceWithValidLengths) {
  const Fixture fx("conformer_pre_encode.json");
  const std::vector<int> lengths = fx.params()["lengths"];
  for (bool causal : {false, true}) {
    for (bool direct_dw : {false, true}) {
      HostGraph g;
      const PreEncodeView view = load_pre_encode(g, fx, causal);
      ConvPolicy policy;
      policy.causal_subsample = causal;
      policy.direct_dw_subsample = direct_dw;
      PreEncodeValidMasks masks;
      ggml_tensor* y = build_pre_encode(g.ctx(), view, fx.load(g, "features"), policy, "enc", "test", &masks);
      ASSERT_NE(y, nullptr);
      EXPECT_STREQ(ggml_get_name(y), "enc.out");
      std::vector<int> lens = lengths;
      for (ggml_tensor* m : {masks.s1, masks.s2, masks.s3}) {
        ASSERT_NE(m, nullptr);
        for (int& n : lens) n = static_cast<int>(subsampled_length(n, causal));
        fill_valid(m, lens);
      }
      EXPECT_STREQ(ggml_get_name(masks.s2), "pre_encode.valid_mask.s2");
      expect_near_all(g.compute(y), fx.data(causal ? "out_causal" : "out"), kTol,
                      causal ? "causal" : "symmetric");
    }
  }
}

TEST(ConformerPreEncode, EachStageHalvesWithTheStatedFormula) {
  // n -> floor((n + 2p - 3) / 2) + 1 with p = 1, and floor(n / 2) + 1 with causal padding.
  struct Case {
    int n;
    bool causal;
    int want;
  };
  const Case table[] = {{1, false, 1}, {2, false, 1}, {3, false, 2}, {8, false, 4}, {125, false, 63},
                        {1, true, 1},  {2, true, 2},  {3, true, 2},  {8, true, 5},  {125, true, 63}};
  for (const Case& c : table) EXPECT_EQ(subsampled_length(c.n, c.causal), c.want) << c.n << " " << c.causal;

  // And the graph agrees, along frames and bins alike.
  for (bool causal : {false, true}) {
    for (int frames : {7, 20, 125}) {
      const int bins = 16, ch = 2;
      int f = bins, t = frames;
      std::vector<int> ts;
      for (int s = 0; s < 3; ++s) {
        f = static_cast<int>(subsampled_length(f, causal));
        t = static_cast<int>(subsampled_length(t, causal));
        ts.push_back(t);
      }
      HostGraph g;
      PreEncodeView v;
      v.conv0.w = g.filled({3, 3, 1, ch}, 0.1f);
      v.dw1.w = g.filled({3, 3, 1, ch}, 0.1f);
      v.pw1.w = g.filled({1, 1, ch, ch}, 0.1f);
      v.dw2.w = g.filled({3, 3, 1, ch}, 0.1f);
      v.pw2.w = g.filled({1, 1, ch, ch}, 0.1f);
      v.out.w = g.filled({f * ch, 8}, 0.1f);
      ConvPolicy policy;
      policy.causal_subsample = causal;
      PreEncodeValidMasks masks;
      ggml_tensor* y = build_pre_encode(g.ctx(), v, g.filled({frames, bins, 1, 1}, 1.0f), policy, nullptr,
                                        nullptr, &masks);
      ASSERT_NE(y, nullptr);
      EXPECT_EQ(masks.s1->ne[1], ts[0]);
      EXPECT_EQ(masks.s2->ne[1], ts[1]);
      EXPECT_EQ(masks.s3->ne[1], ts[2]);
      EXPECT_EQ(y->ne[1], ts[2]);
      EXPECT_EQ(y->ne[0], 8);
    }
  }
}

TEST(ConformerPreEncode, WidthMismatchNamesTheFamily) {
  HostGraph g;
  PreEncodeView v;
  v.conv0.w = g.filled({3, 3, 1, 2}, 0.1f);
  v.dw1.w = g.filled({3, 3, 1, 2}, 0.1f);
  v.pw1.w = g.filled({1, 1, 2, 2}, 0.1f);
  v.dw2.w = g.filled({3, 3, 1, 2}, 0.1f);
  v.pw2.w = g.filled({1, 1, 2, 2}, 0.1f);
  v.out.w = g.filled({5, 8}, 0.1f);  // 16 bins -> 2, times 2 channels = 4
  for (const char* family : {"parakeet", static_cast<const char*>(nullptr)}) {
    testing::LogCapture log;
    EXPECT_EQ(build_pre_encode(g.ctx(), v, g.filled({20, 16, 1, 1}, 1.0f), ConvPolicy{}, nullptr, family,
                               nullptr),
              nullptr);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, std::string(family ? family : "conformer") +
                                                       " encoder: pre_encode_in mismatch: F'*C=4 but out_w expects 5"))
        << log.all();
  }
}

}  // namespace
}  // namespace transcribe::conformer
