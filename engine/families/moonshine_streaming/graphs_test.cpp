#include "engine/families/moonshine_streaming/graphs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/families/moonshine_streaming/moonshine_streaming_testutil.h"
#include "engine/families/moonshine_streaming/run.h"

namespace {

using namespace transcribe::msst_test;

TEST(MoonshineStreamingGraphs, FramesOfTwoStridedConvolutions) {
  struct Case {
    int64_t samples;
    int32_t frame_len, frames;
  };
  for (const Case& c : {Case{16000, 80, 50}, Case{16080, 80, 51}, Case{80, 80, 1}, Case{79, 80, 0}, Case{320, 8, 10}}) {
    SCOPED_TRACE(c.samples);
    EXPECT_EQ(mss::encoder_frames(c.samples, c.frame_len), c.frames);
  }
}

// The keys a query sees, as the first and last visible column of its row.
std::pair<int, int> visible_range(const std::vector<float>& m, int t, int q) {
  int lo = -1, hi = -1;
  for (int j = 0; j < t; ++j) {
    if (m[static_cast<size_t>(q * t + j)] == 0.0f) {
      if (lo < 0) lo = j;
      hi = j;
    } else {
      EXPECT_TRUE(std::isinf(m[static_cast<size_t>(q * t + j)]));
      if (lo >= 0) { EXPECT_TRUE(hi < j) << "a gap in row " << q; }
    }
  }
  return {lo, hi};
}

TEST(MoonshineStreamingGraphs, SlidingWindowMaskRows) {
  const int t = 30;
  std::vector<float> m(t * t);
  mss::build_sliding_window_mask(t, 16, 4, m.data());
  EXPECT_EQ(visible_range(m, t, 10), std::make_pair(0, 13));
  EXPECT_EQ(visible_range(m, t, 20), std::make_pair(5, 23));
  EXPECT_EQ(visible_range(m, t, 29), std::make_pair(14, 29));
  mss::build_sliding_window_mask(t, 1, 1, m.data());
  for (int q : {0, 7, 29}) EXPECT_EQ(visible_range(m, t, q), std::make_pair(q, q));
}

TEST(MoonshineStreamingGraphs, DumpedLayers) {
  auto picked = [](int n) {
    std::vector<int> v;
    for (int i = 0; i < n; ++i) {
      if (mss::dump_block_index(i, n)) v.push_back(i);
    }
    return v;
  };
  EXPECT_EQ(picked(8), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(picked(9), (std::vector<int>{0, 2, 4, 6, 8}));
  EXPECT_EQ(picked(11), (std::vector<int>{0, 2, 5, 8, 10}));
  EXPECT_EQ(picked(12), (std::vector<int>{0, 3, 6, 8, 11}));
}

TEST(MoonshineStreamingGraphs, UnpaddedAudioIsRefusedAndPaddingCompletesTheFrame) {
  const std::vector<float> pcm = transcribe::msst_test::audio(16050);
  const std::vector<float> padded = mss::right_pad_pcm(pcm.data(), 16050, 80);
  ASSERT_EQ(padded.size(), 16080u);
  EXPECT_EQ(padded[16049], pcm[16049]);
  EXPECT_EQ(padded[16050], 0.0f);
  EXPECT_EQ(padded[16079], 0.0f);
  EXPECT_EQ(mss::right_pad_pcm(pcm.data(), 160, 80).size(), 160u);
  EXPECT_EQ(mss::right_pad_pcm(pcm.data(), 7, 0).size(), 7u);

  Tiny t;
  t.frame_len = 80;
  Loaded m(transcribe::msst_test::write_model(t));
  ASSERT_EQ(m.status, TRANSCRIBE_OK);
  std::vector<float> out;
  int32_t frames = 0;
  {
    LogCapture log;
    EXPECT_EQ(mss::encode_window_to_host(m.s(), m.m(), pcm.data(), 16050, false, out, frames),
              TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "invalid n_samples=16050 (frame_len=80)"));
  }
  {
    LogCapture log;
    ggml_init_params ip{size_t{16} << 20, nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    const mss::EncoderBuild e = mss::build_encoder_graph(ctx, m.m().w, m.m().hp, 16050, true);
    EXPECT_EQ(e.graph, nullptr);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "n_samples=16050 not a multiple of frame_len=80"));
    ggml_free(ctx);
  }
  ASSERT_EQ(mss::encode_window_to_host(m.s(), m.m(), padded.data(), 16080, false, out, frames), TRANSCRIBE_OK);
  EXPECT_EQ(frames, 51);
  EXPECT_EQ(out.size(), 51u * 16u);
}

// Zero-padded heads keep the true width's scale, so the output is the unpadded one.
TEST(MoonshineStreamingGraphs, PaddedHeadsGiveTheSameEncoderOutput) {
  Tiny t;
  t.enc_head_dim = 6;
  t.enc_heads = 2;
  Tiny padded = t;
  padded.pad_multiple = 16;
  Loaded a(transcribe::msst_test::write_model(t));
  Loaded b(transcribe::msst_test::write_model(padded));
  ASSERT_EQ(a.status, TRANSCRIBE_OK);
  ASSERT_EQ(b.status, TRANSCRIBE_OK);
  const auto pcm = transcribe::msst_test::audio(640);
  for (bool flash : {true, false}) {
    SCOPED_TRACE(flash ? "flash" : "plain");
    a.s().flash_enc = b.s().flash_enc = flash;
    std::vector<float> x, y;
    int32_t tx = 0, ty = 0;
    ASSERT_EQ(mss::encode_window_to_host(a.s(), a.m(), pcm.data(), 640, false, x, tx), TRANSCRIBE_OK);
    ASSERT_EQ(mss::encode_window_to_host(b.s(), b.m(), pcm.data(), 640, false, y, ty), TRANSCRIBE_OK);
    ASSERT_EQ(x.size(), y.size());
    for (size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(x[i], y[i], 1e-4f) << i;
  }
}

TEST(MoonshineStreamingGraphs, AdapterAddsPositionRowsFromTheFirstPosition) {
  Loaded m(transcribe::msst_test::write_model(Tiny{}));
  ASSERT_EQ(m.status, TRANSCRIBE_OK);
  const size_t e = 16;
  std::vector<float> frames(10 * e, 0.5f), out;
  ASSERT_EQ(mss::apply_adapter_window(m.s(), m.m(), frames.data(), 10, 40, false, out), TRANSCRIBE_OK);
  std::vector<float> table(static_cast<size_t>(ggml_nelements(m.m().w.pos_emb)));
  ggml_backend_tensor_get(m.m().w.pos_emb, table.data(), 0, table.size() * sizeof(float));
  ASSERT_EQ(out.size(), 10 * e);
  for (size_t t = 0; t < 10; ++t) {
    for (size_t i = 0; i < e; ++i) ASSERT_NEAR(out[t * e + i], 0.5f + table[(40 + t) * e + i], 1e-6f);
  }
}

TEST(MoonshineStreamingGraphs, CrossRowsGrowInFrameOrder) {
  Tiny t;
  t.dec_layers = 2;
  Loaded m(transcribe::msst_test::write_model(t));
  ASSERT_EQ(m.status, TRANSCRIBE_OK);
  const std::vector<float> adapted = transcribe::msst_test::audio(5 * 16, 7);
  std::vector<std::vector<float>> k(2), v(2), k5(2), v5(2);
  ASSERT_EQ(mss::project_cross_kv_window(m.s(), m.m(), adapted.data(), 3, k, v), TRANSCRIBE_OK);
  ASSERT_EQ(mss::project_cross_kv_window(m.s(), m.m(), adapted.data() + 3 * 16, 2, k, v), TRANSCRIBE_OK);
  ASSERT_EQ(mss::project_cross_kv_window(m.s(), m.m(), adapted.data(), 5, k5, v5), TRANSCRIBE_OK);
  for (size_t l = 0; l < 2; ++l) {
    ASSERT_EQ(k[l].size(), 5u * 16u);
    for (size_t i = 0; i < k[l].size(); ++i) {
      ASSERT_NEAR(k[l][i], k5[l][i], 1e-5f);
      ASSERT_NEAR(v[l][i], v5[l][i], 1e-5f);
    }
  }
  std::vector<std::vector<float>> wrong(1);
  LogCapture log;
  EXPECT_EQ(mss::project_cross_kv_window(m.s(), m.m(), adapted.data(), 1, wrong, v), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(v[0].size(), 5u * 16u);  // left as it was
}

TEST(MoonshineStreamingGraphs, CommitGraphNamesAMissingCache) {
  Loaded m(transcribe::msst_test::write_model(Tiny{}));
  ASSERT_EQ(m.status, TRANSCRIBE_OK);
  ggml_init_params ip{size_t{1} << 20, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  LogCapture log;
  mss::MoonshineStreamingKvCache empty;
  EXPECT_EQ(mss::build_cross_kv_commit_graph(ctx, m.m().hp, empty, 4).graph, nullptr);
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "cache=null")) << log.all();
  ggml_free(ctx);
}

}  // namespace
