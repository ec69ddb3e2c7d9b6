#include "engine/families/granite/encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/core/blocks_testutil.h"
#include "engine/core/log_capture_for_tests.h"
#include "engine/core/session_testutil.h"
#include "tests/testkit/gguf_builder.h"
#include "engine/families/granite/graphs.h"
#include "engine/families/granite/shaw_attn.h"
#include "tests/testkit/testkit.h"

namespace transcribe::granite {
namespace {

using blocks_test::HostGraph;
using granite_conformer::ShawAttnWeights;

// Block attention written out position by position, the way the module is defined.
struct ShawCase {
  int64_t d = 8, nh = 2, hd = 4, block = 4, max_pos = 5, t = 6;
  std::vector<float> x, nw, nb, qw, kvw, rel, ow, ob;
  explicit ShawCase(int64_t t_, int64_t block_ = 4, uint32_t seed = 21)
      : block(block_), max_pos(std::max<int64_t>(5, block_)), t(t_) {
    auto r = [&](size_t n, float scale, float offset = 0.0f) {
      std::vector<float> v = testkit::seeded_f32(++seed, n);
      for (float& e : v) e = offset + scale * e;
      return v;
    };
    const size_t D = static_cast<size_t>(d), A = static_cast<size_t>(nh * hd);
    x = r(D * static_cast<size_t>(t), 1.0f);
    nw = r(D, 0.1f, 1.0f);
    nb = r(D, 0.1f);
    qw = r(D * A, 0.5f);
    kvw = r(D * 2 * A, 0.5f);
    rel = r(static_cast<size_t>(hd) * static_cast<size_t>(2 * max_pos + 1), 0.5f);
    ow = r(A * D, 0.5f);
    ob = r(D, 0.1f);
  }
  int64_t n_blocks() const { return (t + block - 1) / block; }

  std::vector<float> reference() const {
    const int64_t A = nh * hd;
    std::vector<float> h(static_cast<size_t>(d * t));
    for (int64_t p = 0; p < t; ++p) {
      double mean = 0, var = 0;
      for (int64_t c = 0; c < d; ++c) mean += x[p * d + c];
      mean /= d;
      for (int64_t c = 0; c < d; ++c) var += (x[p * d + c] - mean) * (x[p * d + c] - mean);
      var /= d;
      for (int64_t c = 0; c < d; ++c) {
        h[p * d + c] = static_cast<float>((x[p * d + c] - mean) / std::sqrt(var + 1e-5)) * nw[c] + nb[c];
      }
    }
    auto proj = [&](const std::vector<float>& w, int64_t rows, int64_t row0, int64_t p) {
      std::vector<double> o(static_cast<size_t>(A), 0.0);
      for (int64_t r = 0; r < A; ++r)
        for (int64_t c = 0; c < d; ++c) o[r] += double{w[(row0 + r) * d + c]} * h[p * d + c];
      (void)rows;
      return o;
    };
    std::vector<float> attn(static_cast<size_t>(A * t), 0.0f);
    for (int64_t i = 0; i < t; ++i) {
      const int64_t b0 = i / block * block;
      const auto q = proj(qw, A, 0, i);
      for (int64_t head = 0; head < nh; ++head) {
        std::vector<double> s;
        std::vector<std::vector<double>> vs;
        for (int64_t j = b0; j < std::min(b0 + block, t); ++j) {
          const auto k = proj(kvw, 2 * A, 0, j);
          const auto v = proj(kvw, 2 * A, A, j);
          const int64_t dist = (i - b0) - (j - b0) + max_pos;
          double sc = 0;
          for (int64_t e = 0; e < hd; ++e) {
            sc += q[head * hd + e] * (k[head * hd + e] + rel[dist * hd + e]);
          }
          s.push_back(sc / std::sqrt(static_cast<double>(hd)));
          vs.emplace_back(v.begin() + head * hd, v.begin() + (head + 1) * hd);
        }
        double mx = -1e300, sum = 0;
        for (double e : s) mx = std::max(mx, e);
        for (double& e : s) sum += (e = std::exp(e - mx));
        for (size_t j = 0; j < s.size(); ++j)
          for (int64_t e = 0; e < hd; ++e) attn[i * A + head * hd + e] += static_cast<float>(s[j] / sum * vs[j][e]);
      }
    }
    std::vector<float> out(static_cast<size_t>(d * t));
    for (int64_t p = 0; p < t; ++p)
      for (int64_t c = 0; c < d; ++c) {
        double acc = ob[c];
        for (int64_t r = 0; r < A; ++r) acc += double{ow[c * A + r]} * attn[p * A + r];
        out[p * d + c] = static_cast<float>(acc);
      }
    return out;
  }

  // The module in a host graph; `with_pad` false passes no zero padding.
  ggml_tensor* build(HostGraph& g, bool with_pad = true) const {
    const int64_t A = nh * hd, nb_ = n_blocks();
    ShawAttnWeights w{g.tensor({d}, nw),          g.tensor({d}, nb),
                      g.tensor({d, A}, qw),       g.tensor({d, 2 * A}, kvw),
                      g.tensor({hd, 2 * max_pos + 1}, rel), g.tensor({A, d}, ow),
                      g.tensor({d}, ob)};
    ggml_tensor* xt = g.tensor({d, t, 1}, x);
    const int64_t pad = nb_ * block - t;
    ggml_tensor* zp = with_pad && pad > 0 ? g.filled({d, pad}, 0.0f) : nullptr;
    const std::vector<int32_t> dists = precompute_attention_dists(static_cast<int32_t>(block), static_cast<int32_t>(max_pos));
    ggml_tensor* dt = g.ints({block * block}, std::vector<int64_t>(dists.begin(), dists.end()), GGML_TYPE_I32);
    const std::vector<float> mask =
        full_block_mask(static_cast<int32_t>(block), block_geometry(static_cast<int32_t>(t), static_cast<int32_t>(block)));
    ggml_tensor* mt = g.tensor({block, block, nb_}, mask);
    return granite_conformer::shaw_block_attn(g.ctx(), xt, zp, dt, mt, w, static_cast<int32_t>(nh),
                                              static_cast<int32_t>(hd), static_cast<int32_t>(block),
                                              static_cast<int32_t>(nb_), static_cast<int32_t>(t), 1e-5f);
  }
};

TEST(GraniteShawAttn, MatchesBlockLocalAttentionWithRelativeTerms) {
  for (int64_t t : {6, 8, 1, 5}) {
    ShawCase c(t);
    HostGraph g;
    ggml_tensor* out = c.build(g);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->ne[0], c.d);
    EXPECT_EQ(out->ne[1], t);
    blocks_test::expect_near_all(g.compute(out), c.reference(), 1e-4f, "T=" + std::to_string(t));
  }
}

TEST(GraniteShawAttn, PaddingShapesAndBlockLocality) {
  testing::LogCapture log;
  {
    // T 100, block 40: three blocks, 20 padded positions dropped again.
    ShawCase c(100, 40);
    HostGraph g;
    ggml_tensor* out = c.build(g);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->ne[0], c.d);
    EXPECT_EQ(out->ne[1], 100);
    const std::vector<float> before = g.compute(out);
    // Without the padding input the module refuses.
    EXPECT_EQ(c.build(g, false), nullptr);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR,
                             "granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc"));
    // Position 41 is in the second block: the first block's outputs do not move.
    ShawCase changed(100, 40);
    for (int64_t k = 0; k < c.d; ++k) changed.x[41 * c.d + k] += 3.0f;
    HostGraph g2;
    const std::vector<float> after = g2.compute(changed.build(g2));
    for (size_t i = 0; i < static_cast<size_t>(40 * c.d); ++i) ASSERT_EQ(after[i], before[i]) << i;
    bool moved = false;
    for (size_t i = static_cast<size_t>(40 * c.d); i < static_cast<size_t>(80 * c.d); ++i) moved |= after[i] != before[i];
    EXPECT_TRUE(moved);
  }
  {
    // T 120 fills its three blocks: no padding needed, a null one is accepted.
    ShawCase c(120, 40);
    HostGraph g;
    ggml_tensor* out = c.build(g, false);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->ne[1], 120);
  }
}

TEST(GraniteShawAttn, ZeroTableIsPlainBlockLocalAttention) {
  ShawCase c(7);
  std::fill(c.rel.begin(), c.rel.end(), 0.0f);
  HostGraph g;
  const std::vector<float> got = g.compute(c.build(g));
  blocks_test::expect_near_all(got, c.reference(), 1e-4f, "zero table");
  // Each block alone gives the same rows: no attention crosses a block boundary.
  ShawCase first(4);
  first.x.assign(c.x.begin(), c.x.begin() + 4 * c.d);
  first.rel = c.rel;
  HostGraph g2;
  const std::vector<float> alone = g2.compute(first.build(g2));
  blocks_test::expect_near_all(std::vector<float>(got.begin(), got.begin() + 4 * c.d), alone, 1e-5f, "first block");
}

TEST(GraniteEncoderInputs, DistancesMasksAndGeometry) {
  EXPECT_EQ(precompute_attention_dists(3, 5), (std::vector<int32_t>{5, 4, 3, 6, 5, 4, 7, 6, 5}));
  EXPECT_TRUE(precompute_attention_dists(0, 5).empty());
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(precompute_last_block_mask(3, 1), (std::vector<float>{0, -inf, -inf, 0, -inf, -inf, 0, -inf, -inf}));
  EXPECT_EQ(precompute_last_block_mask(2, 2), (std::vector<float>{0, 0, 0, 0}));
  struct Geo {
    int32_t t, block, n_blocks, last;
  };
  for (const Geo& c : {Geo{1, 4, 1, 1}, Geo{4, 4, 1, 4}, Geo{5, 4, 2, 1}, Geo{100, 40, 3, 20}}) {
    const BlockGeometry g = block_geometry(c.t, c.block);
    EXPECT_EQ(g.n_blocks, c.n_blocks) << c.t;
    EXPECT_EQ(g.last_len, c.last) << c.t;
  }
  // Only the last block of the whole mask hides keys.
  const std::vector<float> m = full_block_mask(4, block_geometry(5, 4));
  ASSERT_EQ(m.size(), 32u);
  EXPECT_EQ(std::count(m.begin(), m.begin() + 16, 0.0f), 16);
  EXPECT_EQ(std::count(m.begin() + 16, m.end(), -inf), 12);
}

TEST(GraniteEncoderInputs, ProjectorWindowsAndAudioTokens) {
  GraniteHParams hp;
  hp.window_size = 15;
  hp.downsample_rate = 5;
  struct Case {
    int32_t t, windows, audio, pad;
  };
  for (const Case& c : {Case{100, 7, 21, 5}, Case{15, 1, 3, 0}, Case{16, 2, 6, 14}, Case{1, 1, 3, 14}}) {
    const ProjectorGeometry g = projector_geometry(hp, c.t);
    EXPECT_EQ(g.n_windows, c.windows) << c.t;
    EXPECT_EQ(g.n_audio, c.audio) << c.t;
    EXPECT_EQ(g.window_pad, c.pad) << c.t;
  }
}

TEST(GraniteEncoderInputs, StackedMelRowsPairConsecutiveFrames) {
  MelConfig cfg;
  cfg.num_mels = 8;
  cfg.normalize = "none";
  const MelFrontend fe(cfg);
  const std::vector<float> pcm = testutil::two_tones(1600);
  std::vector<float> mel;
  int32_t rows = 0, frames = 0;
  ASSERT_EQ(fe.compute(pcm.data(), pcm.size(), mel, rows, frames, 1), TRANSCRIBE_OK);
  std::vector<float> stacked;
  int32_t t = 0;
  ASSERT_EQ(compute_mel_encoder_input(fe, pcm.data(), static_cast<int32_t>(pcm.size()), 1, stacked, t), TRANSCRIBE_OK);
  EXPECT_EQ(t, frames / 2);
  ASSERT_EQ(stacked.size(), static_cast<size_t>(16 * t));
  const size_t stride = mel.size() / 8;
  for (int32_t r = 0; r < t; ++r) {
    for (size_t m = 0; m < 8; ++m) {
      ASSERT_EQ(stacked[16 * r + m], mel[m * stride + 2 * r]);
      ASSERT_EQ(stacked[16 * r + 8 + m], mel[m * stride + 2 * r + 1]);
    }
  }
  // Three frames stack into one row (the odd one is dropped); one frame is too short.
  struct Case {
    int32_t samples;
    transcribe_status want;
    int32_t t;
  };
  for (const Case& c : {Case{320, TRANSCRIBE_OK, 1}, Case{100, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0}}) {
    int32_t got_t = 0;
    int32_t n_mels = 0, n_frames = 0;
    std::vector<float> raw;
    (void)fe.compute(pcm.data(), static_cast<uint64_t>(c.samples), raw, n_mels, n_frames, 1);
    EXPECT_EQ(compute_mel_encoder_input(fe, pcm.data(), c.samples, 1, stacked, got_t), c.want)
        << c.samples << " samples, " << n_frames << " frames";
    if (c.want == TRANSCRIBE_OK) {
      EXPECT_EQ(n_frames, 3);
      EXPECT_EQ(got_t, c.t);
    }
  }
  EXPECT_EQ(compute_mel_encoder_input(fe, nullptr, 10, 1, stacked, t), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // A single frame (no padding, one window of samples) cannot make a stacked row.
  MelConfig single = cfg;
  single.pad_mode = "none";
  const MelFrontend one(single);
  ASSERT_EQ(one.compute(pcm.data(), 400, mel, rows, frames, 1), TRANSCRIBE_OK);
  ASSERT_EQ(frames, 1);
  EXPECT_EQ(compute_mel_encoder_input(one, pcm.data(), 400, 1, stacked, t), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace transcribe::granite
