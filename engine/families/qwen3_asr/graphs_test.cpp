#include "engine/families/qwen3_asr/graphs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/core/log_capture_for_tests.h"

namespace transcribe::qwen3_asr {
namespace {

QwenAsrHParams with_window(int32_t n_window) {
  QwenAsrHParams hp;
  hp.enc_n_window = n_window;
  return hp;
}

TEST(Qwen3AsrEncoderTiming, ChunksOfTwiceTheWindowAndTheirTokenCounts) {
  struct Case {
    int32_t frames, window;
    EncoderTiming want;
  };
  const std::vector<Case> cases{
      {250, 50, {250, 100, 3, 50, 13, 7, 39, 33}},
      {100, 50, {100, 100, 1, 100, 13, 13, 13, 13}},
      {1, 50, {1, 100, 1, 1, 13, 1, 13, 1}},
      {3000, 50, {3000, 100, 30, 100, 13, 13, 390, 390}},
      {101, 50, {101, 100, 2, 1, 13, 1, 26, 14}},
      {0, 50, {0, 100, 0, 0, 0, 0, 0, 0}},
      {-5, 50, {-5, 100, 0, 0, 0, 0, 0, 0}},
      {250, 0, {250, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const EncoderTiming t = compute_encoder_timing(c.frames, with_window(c.window));
    SCOPED_TRACE(::testing::Message() << c.frames << " frames, window " << c.window);
    EXPECT_EQ(t.n_mel_frames, c.want.n_mel_frames);
    EXPECT_EQ(t.chunk_frames, c.want.chunk_frames);
    EXPECT_EQ(t.n_chunks, c.want.n_chunks);
    EXPECT_EQ(t.last_chunk_frames, c.want.last_chunk_frames);
    EXPECT_EQ(t.per_chunk_aftercnn, c.want.per_chunk_aftercnn);
    EXPECT_EQ(t.last_chunk_aftercnn, c.want.last_chunk_aftercnn);
    EXPECT_EQ(t.padded_tokens, c.want.padded_tokens);
    EXPECT_EQ(t.t_enc, c.want.t_enc);
  }
}

TEST(Qwen3AsrPackMel, TilesHoldEachChunksFramesPerBandAndZerosPastTheEnd) {
  // 2 bands × 5 frames, chunks of 4 frames: the second tile holds one frame per band.
  const std::vector<float> mel{1, 2, 3, 4, 5, 11, 12, 13, 14, 15};
  const EncoderTiming t = compute_encoder_timing(5, with_window(2));
  ASSERT_EQ(t.n_chunks, 2);
  std::vector<float> out{42.0f};
  pack_mel_chunks(mel.data(), 2, 5, t, out);
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4, 11, 12, 13, 14, 5, 0, 0, 0, 15, 0, 0, 0}));
  pack_mel_chunks(mel.data(), 0, 5, t, out);
  EXPECT_TRUE(out.empty());
}

TEST(Qwen3AsrSinusoid, SinesThenCosinesOverGeometricTimescales) {
  const std::vector<float> pe = build_sinusoid_pe(6, 2, 10000.0);
  ASSERT_EQ(pe.size(), 12u);
  const std::vector<float> want{0, 0, 0, 1, 1, 1, std::sin(1.0f), std::sin(0.01f), std::sin(0.0001f),
                                std::cos(1.0f), std::cos(0.01f), std::cos(0.0001f)};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(pe[i], want[i], 1e-6) << i;
  for (const auto& [d, np] : {std::pair{5, 2}, std::pair{0, 2}, std::pair{6, 0}, std::pair{-2, 3}}) {
    for (float v : build_sinusoid_pe(d, np, 10000.0)) EXPECT_EQ(v, 0.0f) << d << " " << np;
  }
}

TEST(Qwen3AsrMask, EveryAudioTokenSeesEveryOther) {
  const EncoderTiming t = compute_encoder_timing(250, with_window(50));
  const std::vector<float> mask = build_cu_seqlens_mask(t, with_window(50));
  EXPECT_EQ(mask.size(), 33u * 33u);
  for (float v : mask) EXPECT_EQ(v, 0.0f);
  EXPECT_TRUE(build_cu_seqlens_mask(compute_encoder_timing(0, with_window(50)), with_window(50)).empty());
}

TEST(Qwen3AsrGraphs, BuildersRefuseWhatTheyCannotBuild) {
  testing::LogCapture log;
  ggml_init_params ip{8u << 20, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  QwenAsrWeights w;
  QwenAsrHParams hp = with_window(50);
  EXPECT_EQ(build_encoder_graph(ctx, w, hp, compute_encoder_timing(0, hp), false).graph, nullptr);
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "n_chunks=0"));
  causal_lm::KvCache kv;
  EXPECT_EQ(build_prefill_graph(ctx, w, hp, kv, 20, 0, 9, 11, true, true).graph, nullptr);
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "qwen3_asr decoder: invalid arg (T_prompt=20, T_enc=0)"));
  EXPECT_EQ(build_prefill_graph(ctx, w, hp, kv, 20, 5, 9, 5, true, true).graph, nullptr);
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "prefix_len(9) + T_enc(5) + suffix_len(5) != T_prompt(20)"));
  EXPECT_EQ(build_prefill_graph(ctx, w, hp, kv, 20, 5, 9, 6, true, true).graph, nullptr);
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "qwen3_asr decoder: kv_cache not initialized"));
  EXPECT_EQ(build_step_graph(ctx, w, hp, kv, 0, true).graph, nullptr);
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "qwen3_asr step: invalid arg (max_n_kv=0)"));
  EXPECT_EQ(build_step_graph(ctx, w, hp, kv, 16, true).graph, nullptr);
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "qwen3_asr step: kv_cache not initialized"));
  ggml_free(ctx);
}

}  // namespace
}  // namespace transcribe::qwen3_asr
