#include "engine/families/cohere/model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "engine/core/capabilities_testutil.h"
#include "engine/core/dump_testutil.h"
#include "engine/core/fixture_testutil.h"
#include "engine/core/log_capture_for_tests.h"
#include "engine/families/cohere/cohere_testutil.h"
#include "ggml-cpu.h"

namespace transcribe::cohere {
namespace {

using cohere_test::Loaded;
using cohere_test::Tiny;
using testutil::tensor_values;

using CohereModelTest = testutil::TinyModelTest<Tiny, &cohere_test::write_gguf>;

TEST_F(CohereModelTest, LoadsWithItsHyperParametersTokenizerAndFrontEnd) {
  Tiny t;
  t.drop_keys = {"stt.variant", "stt.frontend.pad_mode"};
  Loaded l(write(t));
  ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
  const CohereModel& m = l.m();
  EXPECT_STREQ(transcribe_model_arch_string(l.model), "cohere_asr");
  EXPECT_EQ(m.variant, "cohere-asr");
  EXPECT_EQ(m.hp.vocab_size, 32);
  EXPECT_EQ(m.hp.eos_id, cohere_test::kEos);
  EXPECT_EQ(m.hp.bos_id, 3);
  EXPECT_EQ(m.hp.fe_pad_mode, "reflect");
  EXPECT_EQ(m.hp.dec_activation, "relu");
  const transcribe_capabilities caps = testutil::capabilities_of(l.model);
  EXPECT_EQ(caps.native_sample_rate, 16000);
  EXPECT_EQ(caps.max_timestamp_kind, 0);
  EXPECT_FALSE(caps.supports_translate);
  EXPECT_EQ(caps.n_languages, 0);
  // 5000 positions × 8 frames × 160 samples at 16 kHz.
  EXPECT_EQ(caps.max_audio_ms, 400000);
  EXPECT_EQ(m.features & 0x38, 0x08);
  ASSERT_TRUE(m.frontend.has_value());
  EXPECT_EQ(m.frontend->config().window, "hann_symmetric");
  EXPECT_EQ(m.frontend->config().normalize, "per_feature");
  EXPECT_EQ(m.frontend->config().n_fft, 512);
}

TEST(CohereMaxAudio, IsUnknownWhenAnyFactorIsMissing) {
  CohereHParams hp;
  hp.pos_emb_max_len = 5000;
  hp.subsampling_factor = 8;
  hp.fe_hop_length = 160;
  hp.fe_sample_rate = 16000;
  EXPECT_EQ(cohere_max_audio_ms(hp), 400000u);
  hp.pos_emb_max_len = 0;
  EXPECT_EQ(cohere_max_audio_ms(hp), 0u);
}

struct BadFile {
  const char* name;
  std::function<void(Tiny&)> change;
  transcribe_status status;
  const char* message;
};

void PrintTo(const BadFile& b, std::ostream* os) { *os << b.name; }

class CohereBadFile : public CohereModelTest, public ::testing::WithParamInterface<BadFile> {};

TEST_P(CohereBadFile, IsRefusedWithItsMessage) {
  Tiny t;
  GetParam().change(t);
  Loaded l(write(t));
  EXPECT_EQ(l.status, GetParam().status);
  EXPECT_EQ(l.model, nullptr);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, GetParam().message)) << log_.all();
}

auto keys(std::function<void(testkit::GgufBuilder&)> f) {
  return [f](Tiny& t) { t.keys = f; };
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CohereBadFile,
    ::testing::Values(
        BadFile{"window_longer_than_fft", keys([](auto& b) {
                  b.kv("stt.frontend.win_length", GGUF_TYPE_UINT32, 512).kv("stt.frontend.n_fft", GGUF_TYPE_UINT32, 400);
                }),
                TRANSCRIBE_ERR_GGUF, "cohere: frontend win_length (512) > n_fft (400)"},
        BadFile{"fft_not_power_of_two", keys([](auto& b) {
                  b.kv("stt.frontend.win_length", GGUF_TYPE_UINT32, 400).kv("stt.frontend.n_fft", GGUF_TYPE_UINT32, 400);
                }),
                TRANSCRIBE_ERR_GGUF, "cohere: frontend n_fft (400) must be a power of 2"},
        BadFile{"no_end_token", [](Tiny& t) { t.drop_keys = {"tokenizer.ggml.eos_token_id"}; }, TRANSCRIBE_ERR_GGUF,
                "cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter"},
        BadFile{"edge_padding", keys([](auto& b) { b.str("stt.frontend.pad_mode", "edge"); }), TRANSCRIBE_ERR_GGUF,
                "cohere: unsupported frontend pad_mode \"edge\""},
        BadFile{"gelu_decoder", [](Tiny& t) { t.activation = "gelu"; }, TRANSCRIBE_ERR_GGUF,
                "cohere: unsupported decoder activation \"gelu\""},
        BadFile{"dither_missing", [](Tiny& t) { t.drop_keys = {"stt.frontend.dither"}; }, TRANSCRIBE_ERR_GGUF,
                "cohere: required KV \"stt.frontend.dither\" missing or wrong type"},
        BadFile{"no_token_table", [](Tiny& t) { t.omit_tensor = "dec.embed.token.weight"; }, TRANSCRIBE_ERR_GGUF,
                "cohere: missing tensor \"dec.embed.token.weight\""},
        BadFile{"token_table_of_another_width", [](Tiny& t) { t.token_width = 20; }, TRANSCRIBE_ERR_GGUF,
                "cohere: dec.embed.token.weight ne[0]=20, expected 24"},
        BadFile{"missing_batch_norm_variance", [](Tiny& t) { t.omit_tensor = "enc.blocks.1.conv.bn.running_var"; },
                TRANSCRIBE_ERR_GGUF, "cohere: missing tensor \"enc.blocks.1.conv.bn.running_var\""},
        // The head bias, the tokenizer and the position table must cover every id and
        // position a run can produce.
        BadFile{"head_bias_shorter_than_table", [](Tiny& t) { t.head_bias_len = 31; }, TRANSCRIBE_ERR_GGUF,
                "cohere: tensor \"head.bias\" shape mismatch: expected ne[0]=32, got 31"},
        BadFile{"tokenizer_larger_than_table", [](Tiny& t) { t.embed_rows = 30; }, TRANSCRIBE_ERR_GGUF,
                "cohere: tokenizer has 32 pieces but dec.embed.token.weight only 30 rows"},
        BadFile{"positions_below_prompt", [](Tiny& t) { t.max_seq_len = 9; }, TRANSCRIBE_ERR_GGUF,
                "cohere: decoder max_seq_len (9) cannot hold the 10-token prompt"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CohereModelTest, TokenTableLongerThanTheTokenizerLoads) {
  Tiny t;
  t.embed_rows = 40;
  Loaded l(write(t));
  EXPECT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
}

TEST_F(CohereModelTest, LoadFoldsQueryBiasesAndBatchNormsAndPromotesPointwiseWeights) {
  Tiny t;
  Loaded l(write(t));
  ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
  const CohereModel& m = l.m();
  ASSERT_EQ(m.w.blocks.size(), 2u);
  for (size_t i = 0; i < m.w.blocks.size(); ++i) {
    const conformer::BlockView& b = m.w.blocks[i].view;
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    SCOPED_TRACE(p);
    EXPECT_EQ(b.q.b, nullptr);
    const auto bq = cohere_test::file_values(t, p + "attn.linear_q.bias");
    const auto u = cohere_test::file_values(t, p + "attn.pos_bias_u");
    const auto v = cohere_test::file_values(t, p + "attn.pos_bias_v");
    const auto got_u = tensor_values(b.pos_bias_u), got_v = tensor_values(b.pos_bias_v);
    for (size_t k = 0; k < bq.size(); ++k) {
      EXPECT_FLOAT_EQ(got_u[k], u[k] + bq[k]) << k;
      EXPECT_FLOAT_EQ(got_v[k], v[k] + bq[k]) << k;
    }
    const auto gamma = cohere_test::file_values(t, p + "conv.bn.weight");
    const auto beta = cohere_test::file_values(t, p + "conv.bn.bias");
    const auto mean = cohere_test::file_values(t, p + "conv.bn.running_mean");
    const auto var = cohere_test::file_values(t, p + "conv.bn.running_var");
    ASSERT_NE(b.conv_bn_scale, nullptr);
    const auto scale = tensor_values(b.conv_bn_scale), shift = tensor_values(b.conv_bn_shift);
    for (size_t k = 0; k < gamma.size(); ++k) {
      const double want_scale = gamma[k] / std::sqrt(static_cast<double>(var[k]) + 1e-5);
      EXPECT_NEAR(scale[k], want_scale, 1e-6) << k;
      EXPECT_NEAR(shift[k], beta[k] - mean[k] * want_scale, 1e-6) << k;
    }
    // The CPU runs point-wise convolutions on F32 copies under the same names.
    for (const ggml_tensor* w : {b.conv_pw1.w, b.conv_pw2.w}) {
      EXPECT_EQ(w->type, GGML_TYPE_F32) << w->name;
      EXPECT_EQ(w->buffer, m.promoted_buffer) << w->name;
    }
    EXPECT_STREQ(b.conv_pw1.w->name, (p + "conv.pointwise1.weight").c_str());
  }
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_INFO, "cohere: fused Q bias into pos_u/pos_v for 2 encoder blocks"));
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_INFO, "cohere: promoted 4 conv pointwise weights from F16"));
}

TEST_F(CohereModelTest, SessionRefusesAContextShorterThanThePrompt) {
  Tiny t;
  Loaded l(write(t));
  ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
  for (int32_t n_ctx : {1, 9, 10, 0}) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_ctx = n_ctx;
    transcribe_session* s = nullptr;
    const transcribe_status st = transcribe_session_init(l.model, &sp, &s);
    EXPECT_EQ(st, n_ctx >= 1 && n_ctx < 10 ? TRANSCRIBE_ERR_INVALID_ARGUMENT : TRANSCRIBE_OK) << n_ctx;
    EXPECT_EQ(s == nullptr, st != TRANSCRIBE_OK);
    transcribe_session_free(s);
  }
}

TEST(CohereKvCache, TakesOnlyF16OrF32) {
  testing::LogCapture log;
  CohereKvCache cache;
  ggml_backend_t cpu = ggml_backend_cpu_init();
  EXPECT_FALSE(kv_cache_init(cache, cpu, 16, 4, 8, 1, GGML_TYPE_BF16));
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "cohere kv_cache: unsupported kv_type"));
  ASSERT_TRUE(kv_cache_init(cache, cpu, 16, 4, 8, 2, GGML_TYPE_F16));
  EXPECT_EQ(ggml_nelements(cache.k_self), 2 * 8 * 16);
  EXPECT_EQ(ggml_nelements(cache.v_cross), 2 * 8 * 4);
  cache.free();
  ggml_backend_free(cpu);
}

}  // namespace
}  // namespace transcribe::cohere
