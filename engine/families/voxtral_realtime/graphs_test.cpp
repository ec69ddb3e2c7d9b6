#include "engine/families/voxtral_realtime/graphs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/dump_testutil.h"
#include "engine/core/log_capture_for_tests.h"
#include "engine/families/voxtral_realtime/voxtral_realtime_testutil.h"
#include "tests/testkit/testkit.h"

namespace {

using namespace transcribe::voxtral_realtime_test;
using transcribe::testing::LogCapture;
namespace vr = transcribe::voxtral_realtime;

// A metadata-only context for builders that are refused before allocating anything.
struct MetaCtx {
  MetaCtx() : ctx(ggml_init({64u << 20, nullptr, true})) {}
  ~MetaCtx() { ggml_free(ctx); }
  ggml_context* ctx;
};

struct Fixture {
  testkit::TempDir dir;
  Loaded l;
  explicit Fixture(const Tiny& t = {}) : l(TinyModel(t).write(dir / "m.gguf")) {}
  const vr::Weights& w() const { return l.m().weights; }
  const vr::HParams& hp() const { return l.m().hparams; }
  vr::Session& s() const { return l.s(); }
  // Allocates the graph on the session's scheduler, lets `fill` set the inputs, computes.
  void compute(ggml_cgraph* gf, const std::function<void()>& fill) const {
    transcribe::testutil::compute_graph(vr::ensure_sched(s()), gf, fill);
  }
};

using transcribe::testutil::tensor_values;

TEST(VoxtralRealtimeGraphs, RefusalsAndSizes) {
  Fixture f;
  MetaCtx c;
  Tiny four;
  four.downsample = 4;
  four.per_tok = 8;
  Fixture f4(four);
  const vr::HParams& k4 = f4.hp();
  {
    LogCapture logs;
    EXPECT_EQ(vr::build_encoder_graph(c.ctx, f4.w(), k4, 5, false).graph, nullptr);
    EXPECT_TRUE(logs.contains(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder: T_enc=2 too small"));
    EXPECT_EQ(vr::build_encoder_graph(c.ctx, f4.w(), k4, 4, false).graph, nullptr);
    EXPECT_TRUE(logs.contains(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder: invalid n_mel_frames=4"));
  }
  // 20 frames give 10 encoder frames: two tokens, frames 8 and 9 dropped.
  const vr::EncoderBuild e = vr::build_encoder_graph(c.ctx, f4.w(), k4, 20, false);
  ASSERT_NE(e.graph, nullptr);
  EXPECT_EQ(e.n_enc, 10);
  EXPECT_EQ(e.n_tokens, 2);
  EXPECT_EQ(e.out->ne[1], 2);

  for (int n : {0, 1, 3, 7}) {
    SCOPED_TRACE(n);
    LogCapture logs;
    EXPECT_EQ(vr::build_embedder_chunk_graph(c.ctx, f.w(), f.hp(), n).graph, nullptr);
    EXPECT_TRUE(logs.contains(TRANSCRIBE_LOG_ERROR, "voxtral_realtime embedder chunk: invalid n_new_mel=" + std::to_string(n)));
  }
  EXPECT_EQ(vr::build_embedder_chunk_graph(c.ctx, f.w(), f.hp(), 2).n_out, 1);

  transcribe::causal_lm::KvCache ring;
  ASSERT_TRUE(transcribe::causal_lm::kv_init(ring, f.l.m().plan.primary, 16, f.hp().enc_n_heads,
                                             f.hp().enc_head_dim, f.hp().enc_n_layers, 0));
  {
    LogCapture logs;
    EXPECT_EQ(vr::build_encoder_chunk_graph(c.ctx, f.w(), f.hp(), ring, 3, 0, 0, 3, false).graph, nullptr);
    EXPECT_EQ(vr::build_encoder_chunk_graph(c.ctx, f.w(), f.hp(), ring, 4, 14, 0, 16, false).graph, nullptr);
    EXPECT_TRUE(logs.contains(TRANSCRIBE_LOG_ERROR, "voxtral_realtime enc-chunk: invalid arg (n_new=4 write_slot=14"));
  }
  EXPECT_EQ(vr::build_encoder_chunk_graph(c.ctx, f.w(), f.hp(), ring, 4, 12, 0, 16, false).n_tokens, 2);

  const auto& kv = f.s().kv;
  EXPECT_NE(vr::build_prefill_graph(c.ctx, f.w(), f.hp(), kv, nullptr, 1, false, false).graph, nullptr);
  {
    LogCapture logs;
    EXPECT_EQ(vr::build_prefill_graph(c.ctx, f.w(), f.hp(), kv, nullptr, kv.n_ctx + 1, false, false).graph, nullptr);
    EXPECT_TRUE(logs.contains(TRANSCRIBE_LOG_ERROR, "voxtral_realtime prefill: invalid arg (T=2049)"));
    EXPECT_EQ(vr::build_step_graph(c.ctx, f.w(), f.hp(), kv, nullptr, 0, false).graph, nullptr);
    EXPECT_EQ(vr::build_verify_graph(c.ctx, f.w(), f.hp(), kv, nullptr, 0, 8, false).graph, nullptr);
    EXPECT_TRUE(logs.contains(TRANSCRIBE_LOG_ERROR, "voxtral_realtime verify: invalid arg (T_verify=0 max_n_kv=8)"));
  }
}

TEST(VoxtralRealtimeGraphs, PrefillNamesTheFirstAndMiddleLayers) {
  for (int layers : {1, 2, 3}) {
    SCOPED_TRACE(layers);
    Tiny t;
    t.dec.layers = layers;
    Fixture f(t);
    MetaCtx c;
    const vr::PrefillBuild p = vr::build_prefill_graph(c.ctx, f.w(), f.hp(), f.s().kv, nullptr, 4, false, false);
    ASSERT_NE(p.graph, nullptr);
    EXPECT_STREQ(ggml_get_name(p.block0_out), "dec.block.0.out");
    EXPECT_EQ(p.block_last_out == nullptr, layers <= 2);
    if (layers == 3) { EXPECT_STREQ(ggml_get_name(p.block_last_out), "dec.block.2.out"); }
  }
}

// Carrying the two caches from chunk to chunk reproduces the whole-clip stem.
TEST(VoxtralRealtimeGraphs, ChunkedStemEqualsTheWholeClipStem) {
  Fixture f;
  const vr::HParams& hp = f.hp();
  const int frames = 24, bins = hp.num_mel_bins, D = hp.enc_d_model;
  const std::vector<float> mel = testkit::seeded_f32(17, static_cast<size_t>(frames * bins));  // frame-major

  std::vector<float> whole;
  {
    ASSERT_EQ(vr::reset_ctx(f.s(), 16), TRANSCRIBE_OK);
    const vr::EncoderBuild e = vr::build_encoder_graph(f.s().compute_ctx, f.w(), hp, frames, false);
    const int n = e.n_enc;
    ggml_set_output(e.embedder_out);  // keep it past the layers
    f.compute(e.graph, [&] {
      ggml_backend_tensor_set(e.mel_in, mel.data(), 0, mel.size() * sizeof(float));
      std::vector<int32_t> pos(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) pos[static_cast<size_t>(i)] = i;
      ggml_backend_tensor_set(e.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
      std::vector<ggml_fp16_t> m(static_cast<size_t>(n * n), ggml_fp32_to_fp16(0.0f));
      ggml_backend_tensor_set(e.attn_mask, m.data(), 0, m.size() * sizeof(ggml_fp16_t));
    });
    whole = tensor_values(e.embedder_out);
  }

  std::vector<float> chunked, c0(static_cast<size_t>(2 * bins), 0.0f), c1(static_cast<size_t>(D), 0.0f);
  for (int at = 0; at < frames;) {
    const int n = at == 0 ? 6 : 2;  // uneven chunks
    ASSERT_EQ(vr::reset_ctx(f.s(), 16), TRANSCRIBE_OK);
    const vr::EmbedderChunkBuild b = vr::build_embedder_chunk_graph(f.s().compute_ctx, f.w(), hp, n);
    f.compute(b.graph, [&] {
      ggml_backend_tensor_set(b.mel_in, mel.data() + static_cast<size_t>(at * bins), 0,
                              static_cast<size_t>(n * bins) * sizeof(float));
      ggml_backend_tensor_set(b.conv0_cache, c0.data(), 0, c0.size() * sizeof(float));
      ggml_backend_tensor_set(b.conv1_cache, c1.data(), 0, c1.size() * sizeof(float));
    });
    const std::vector<float> out = tensor_values(b.embed_out);
    chunked.insert(chunked.end(), out.begin(), out.end());
    c1 = tensor_values(b.conv1_cache_next);
    at += n;
    c0.assign(mel.begin() + (at - 2) * bins, mel.begin() + at * bins);
  }
  ASSERT_EQ(chunked.size(), whole.size());
  for (size_t i = 0; i < whole.size(); ++i) EXPECT_NEAR(chunked[i], whole[i], 1e-5f) << i;
}

// The verify pass over n tokens gives the logits that n single steps give.
TEST(VoxtralRealtimeGraphs, VerifyLogitsEqualSuccessiveStepLogits) {
  for (bool flash : {false, true}) {
    SCOPED_TRACE(flash);
    Fixture f;
    const vr::HParams& hp = f.hp();
    vr::Session& s = f.s();
    ASSERT_EQ(vr::compute_ada_scales(s, f.l.m(), 2), TRANSCRIBE_OK);
    const int P = 5, n = 3, n_kv = 12, H = hp.lm.hidden;
    const std::vector<int32_t> prompt{vocab().bos, 32, 32, 32, 32}, next{100, 101, 102};
    const std::vector<float> audio = testkit::seeded_f32(5, static_cast<size_t>((P + n) * H));
    auto prefill = [&] {
      ggml_backend_buffer_clear(s.kv.buffer, 0);
      ASSERT_EQ(vr::reset_ctx(s, 16), TRANSCRIBE_OK);
      const vr::PrefillBuild p = vr::build_prefill_graph(s.compute_ctx, f.w(), hp, s.kv, s.ada_scale_all, P, flash, false);
      f.compute(p.graph, [&] {
        ggml_backend_tensor_set(p.input_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
        ggml_backend_tensor_set(p.audio_in, audio.data(), 0, ggml_nbytes(p.audio_in));
        std::vector<int32_t> pos{0, 1, 2, 3, 4};
        ggml_backend_tensor_set(p.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        std::vector<ggml_fp16_t> m(P * P, ggml_fp32_to_fp16(-INFINITY));
        for (int q = 0; q < P; ++q) {
          for (int k = 0; k <= q; ++k) m[static_cast<size_t>(q * P + k)] = ggml_fp32_to_fp16(0.0f);
        }
        ggml_backend_tensor_set(p.attn_mask, m.data(), 0, m.size() * sizeof(ggml_fp16_t));
      });
    };
    auto mask_row = [&](int upto) {
      std::vector<ggml_fp16_t> m(n_kv, ggml_fp32_to_fp16(-INFINITY));
      for (int k = 0; k <= upto; ++k) m[static_cast<size_t>(k)] = ggml_fp32_to_fp16(0.0f);
      return m;
    };

    prefill();
    std::vector<float> stepped;
    for (int j = 0; j < n; ++j) {
      ASSERT_EQ(vr::reset_ctx(s, 16), TRANSCRIBE_OK);
      const vr::StepBuild g = vr::build_step_graph(s.compute_ctx, f.w(), hp, s.kv, s.ada_scale_all, n_kv, flash);
      f.compute(g.graph, [&] {
        const int32_t pos = P + j;
        const int64_t row = pos;
        ggml_backend_tensor_set(g.input_ids, &next[static_cast<size_t>(j)], 0, sizeof(int32_t));
        ggml_backend_tensor_set(g.audio, audio.data() + static_cast<size_t>(pos * H), 0, ggml_nbytes(g.audio));
        ggml_backend_tensor_set(g.positions, &pos, 0, sizeof pos);
        ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
        const std::vector<ggml_fp16_t> m = mask_row(pos);
        ggml_backend_tensor_set(g.mask, m.data(), 0, m.size() * sizeof(ggml_fp16_t));
      });
      const std::vector<float> l = tensor_values(g.logits);
      stepped.insert(stepped.end(), l.begin(), l.end());
    }

    prefill();
    ASSERT_EQ(vr::reset_ctx(s, 16), TRANSCRIBE_OK);
    const vr::VerifyBuild v = vr::build_verify_graph(s.compute_ctx, f.w(), hp, s.kv, s.ada_scale_all, n, n_kv, flash);
    f.compute(v.graph, [&] {
      ggml_backend_tensor_set(v.input_ids, next.data(), 0, next.size() * sizeof(int32_t));
      ggml_backend_tensor_set(v.audio, audio.data() + static_cast<size_t>(P * H), 0, ggml_nbytes(v.audio));
      std::vector<int32_t> pos{P, P + 1, P + 2};
      std::vector<int64_t> rows{P, P + 1, P + 2};
      ggml_backend_tensor_set(v.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
      ggml_backend_tensor_set(v.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
      std::vector<ggml_fp16_t> m;
      for (int j = 0; j < n; ++j) {
        const std::vector<ggml_fp16_t> r = mask_row(P + j);
        m.insert(m.end(), r.begin(), r.end());
      }
      ggml_backend_tensor_set(v.mask, m.data(), 0, m.size() * sizeof(ggml_fp16_t));
    });
    const std::vector<float> verified = tensor_values(v.logits);
    ASSERT_EQ(verified.size(), stepped.size());
    for (size_t i = 0; i < stepped.size(); ++i) EXPECT_NEAR(verified[i], stepped[i], 1e-3f) << i;
  }
}

}  // namespace
