#include "engine/core/sanm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/blocks_testutil.h"

namespace transcribe::sanm {
namespace {

using blocks_test::expect_near_all;
using blocks_test::Fixture;
using blocks_test::HostGraph;

SanmBlockView load_view(HostGraph& g, const Fixture& fx, const std::string& prefix) {
  SanmBlockView v;
  // The fixture names each tensor after its field.
  const std::pair<const char*, ggml_tensor**> slots[] = {
      {"norm1_w", &v.norm1.w}, {"norm1_b", &v.norm1.b}, {"qkv_w", &v.qkv.w},   {"qkv_b", &v.qkv.b},
      {"out_w", &v.out.w},     {"out_b", &v.out.b},     {"fsmn_w", &v.fsmn_w}, {"norm2_w", &v.norm2.w},
      {"norm2_b", &v.norm2.b}, {"ff1_w", &v.ff1.w},     {"ff1_b", &v.ff1.b},   {"ff2_w", &v.ff2.w},
      {"ff2_b", &v.ff2.b},
  };
  for (const auto& [name, dst] : slots) *dst = fx.load(g, prefix + name);
  return v;
}

TEST(SanmLayers, MatchReference) {
  const Fixture fx("sanm_layers.json");
  struct Case {
    const char* what;
    bool projection, masked, flash;
    int batch;  // 1 takes the first item alone (im2col memory), 2 both (direct kernel)
  };
  const Case cases[] = {
      {"projection, plain", true, false, false, 2},   {"projection, flash", true, false, true, 2},
      {"projection, batch 1", true, false, false, 1}, {"residual, plain", false, false, false, 2},
      {"residual, flash", false, false, true, 1},     {"residual, FSMN mask", false, true, false, 2},
      {"residual, FSMN mask, batch 1", false, true, true, 1},
  };
  for (const Case& c : cases) {
    HostGraph g;
    const SanmBlockView view = load_view(g, fx, c.projection ? "p." : "r.");
    SanmBlockParams p;
    p.n_heads = fx.params()["heads"];
    p.d_attn = fx.params()["d"];
    p.fsmn_kernel = fx.params()["kernel"];
    p.flash = c.flash ? 1 : 0;
    const std::string in = c.projection ? "x_in" : "x";
    std::vector<int64_t> ne = fx.ne(in);
    std::vector<float> x = fx.data(in);
    std::vector<float> want = fx.data(c.projection ? "projection_out" : c.masked ? "residual_masked_out" : "residual_out");
    std::vector<float> mask = fx.data("fsmn_mask");
    if (c.batch == 1) {
      ne[2] = 1;
      x.resize(x.size() / 2);
      want.resize(want.size() / 2);
      mask.resize(mask.size() / 2);
    }
    if (c.masked) p.fsmn_mask = g.tensor({1, ne[1], ne[2]}, mask);
    ggml_tensor* xt = g.tensor(ne, x);
    ggml_tensor* y = c.projection ? sanm_block_projection(g.ctx(), xt, view, p) : sanm_block_residual(g.ctx(), xt, view, p);
    EXPECT_EQ(y->ne[0], p.d_attn) << c.what;
    expect_near_all(g.compute(y), want, 1e-4f, c.what);
  }
}

// A box kernel of width 11 over values of one: each frame sums the masked values within
// five frames on either side (zero beyond the ends) and adds its own unmasked value.
TEST(SanmFsmn, PadsHalfTheKernelAndMasksOnlyTheConvolution) {
  const int d = 3, t = 12, k = 11, valid = 9;
  for (int batch : {1, 2}) {
    HostGraph g;
    ggml_tensor* kernel = g.filled({k, 1, d}, 1.0f);
    ggml_tensor* values = g.filled({d, t, batch}, 1.0f);
    std::vector<float> m(static_cast<size_t>(t) * batch);
    for (int b = 0; b < batch; ++b)
      for (int i = 0; i < t; ++i) m[b * t + i] = i < valid ? 1.0f : 0.0f;
    ggml_tensor* y = fsmn_branch(g.ctx(), values, kernel, k, g.tensor({1, t, batch}, m));
    ASSERT_EQ(y->ne[1], t);
    const std::vector<float> out = g.compute(y);
    for (int b = 0; b < batch; ++b) {
      for (int i = 0; i < t; ++i) {
        const int seen = std::min(i + 5, valid - 1) - std::max(i - 5, 0) + 1;
        for (int c = 0; c < d; ++c) {
          EXPECT_FLOAT_EQ(out[(b * t + i) * d + c], static_cast<float>(seen + 1)) << "batch " << batch << " frame " << i;
        }
      }
    }
  }
}

TEST(SanmPositions, SinusoidalTable) {
  std::vector<float> pe;
  build_sinusoidal_pe(pe, 4, 1);
  ASSERT_EQ(pe.size(), 4u);
  EXPECT_FLOAT_EQ(pe[0], std::sin(1.0f));
  EXPECT_FLOAT_EQ(pe[1], static_cast<float>(std::sin(1e-4)));
  EXPECT_FLOAT_EQ(pe[2], std::cos(1.0f));
  EXPECT_FLOAT_EQ(pe[3], static_cast<float>(std::cos(1e-4)));

  build_sinusoidal_pe(pe, 3, 5);  // too narrow: zeros
  EXPECT_EQ(pe, std::vector<float>(15, 0.0f));

  build_sinusoidal_pe(pe, 7, 3);  // odd width: last column stays zero; row j is position j + 1
  ASSERT_EQ(pe.size(), 21u);
  for (int j = 0; j < 3; ++j) EXPECT_EQ(pe[j * 7 + 6], 0.0f);
  EXPECT_FLOAT_EQ(pe[2 * 7 + 0], std::sin(3.0f));
  EXPECT_FLOAT_EQ(pe[2 * 7 + 3], std::cos(3.0f));

  build_sinusoidal_pe(pe, 8, 0);
  EXPECT_TRUE(pe.empty());
}

}  // namespace
}  // namespace transcribe::sanm
