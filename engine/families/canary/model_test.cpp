#include "engine/families/canary/model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/fixture_testutil.h"
#include "engine/core/log_capture_for_tests.h"
#include "engine/families/canary/canary_testutil.h"

namespace {

using transcribe::canary_test::Loaded;
using transcribe::canary_test::Tiny;
using transcribe::canary_test::TinyModel;
using transcribe::testing::LogCapture;
using transcribe::testutil::scratch_path;
namespace canary = transcribe::canary;

using LoadFault = transcribe::testutil::Refusal<TinyModel>;

TEST(CanaryLoad, MalformedFilesAreRefusedNamingTheirFault) {
  const std::vector<LoadFault> cases = {
      {"vocabulary one short of vocab_size",
       [](TinyModel& m) {
         std::vector<std::string> p;
         for (int i = 0; i < 1024; ++i) p.push_back("p" + std::to_string(i));
         m.vocabulary(p);
         m.u32("stt.canary.decoder.vocab_size", 1025);
       },
       "canary: tokenizer vocab (1024) != stt.canary.decoder.vocab_size (1025)"},
      {"FFT size not a power of two", [](TinyModel& m) { m.u32("stt.frontend.n_fft", 400); },
       "canary: frontend n_fft (400) must be a power of 2"},
      {"unknown padding", [](TinyModel& m) { m.str("stt.frontend.pad_mode", "edge"); },
       "canary: unsupported frontend pad_mode \"edge\""},
      {"unknown prompt format", [](TinyModel& m) { m.str("stt.canary.tokenizer.prompt_format", "chat"); },
       "canary: unsupported prompt_format \"chat\" (only \"canary\" and \"canary2\")"},
      {"gelu decoder", [](TinyModel& m) { m.str("stt.canary.decoder.activation", "gelu"); },
       "canary: unsupported decoder activation \"gelu\" (only relu, silu, swish are implemented)"},
      {"missing pad id", [](TinyModel& m) { m.keys.erase("stt.canary.special.pad_id"); },
       "canary: required special-token KV missing: stt.canary.special.pad_id"},
      {"string special id", [](TinyModel& m) { m.str("stt.canary.special.pnc_id", "7"); },
       "canary: optional special-token KV stt.canary.special.pnc_id has wrong type"},
      {"punctuation id past the token table",
       [](TinyModel& m) { m.num("stt.canary.special.pnc_id", GGUF_TYPE_INT32, 24); },
       "canary: stt.canary.special.pnc_id (24) must be -1 or in [0, 24)"},
      {"language id past the token table",
       [](TinyModel& m) { m.num("stt.canary.special.lang.de_id", GGUF_TYPE_INT32, 99); },
       "canary: stt.canary.special.lang.de_id (99) must be -1 or in [0, 24)"},
      {"end-of-stream id past the token table",
       [](TinyModel& m) { m.num("tokenizer.ggml.eos_token_id", GGUF_TYPE_UINT32, 30); },
       "canary: tokenizer.ggml.eos_token_id (30) must be -1 or in [0, 24)"},
      {"decoder wider than the encoder without a projection",
       [](TinyModel& m) { m.u32("stt.canary.decoder.d_model", 16); },
       "canary: encoder d_model (8) != decoder d_model (16) and the file has no encoder_decoder_proj"},
      {"half-precision position table",
       [](TinyModel& m) { m.tensors["dec.embed.pos_enc"].type = GGML_TYPE_F16; },
       "canary: tensor \"dec.embed.pos_enc\" type mismatch"},
      {"no token table", [](TinyModel& m) { m.tensors.erase("dec.embed.token.weight"); },
       "canary: missing tensor \"dec.embed.token.weight\""},
      {"missing decoder bias", [](TinyModel& m) { m.tensors.erase("dec.layer.0.cross_attn.v.bias"); },
       "canary: missing tensor \"dec.layer.0.cross_attn.v.bias\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TinyModel m;
    c.edit(m);
    LogCapture log;
    Loaded l(m.write(scratch_path()));
    EXPECT_EQ(l.status, TRANSCRIBE_ERR_GGUF);
    EXPECT_EQ(l.model, nullptr);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, c.message)) << log.all();
  }
}

TEST(CanaryLoad, ATokenTableOfTheWrongShapeShowsBothShapes) {
  // Checked on tensor descriptions alone: a real table of that size would be tens of MB.
  TinyModel tiny;
  Loaded l(tiny.write(scratch_path()));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  canary::CanaryHParams hp = l.m().hp;
  hp.dec_d_model = 1024;
  hp.vocab_size = 5001;
  ggml_init_params ip{512 * ggml_tensor_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  for (const auto& [name, spec] : tiny.tensors) {
    if (name.rfind("enc.", 0) != 0) continue;
    int64_t ne[4] = {1, 1, 1, 1};
    for (size_t i = 0; i < spec.ne.size(); ++i) ne[i] = spec.ne[i];
    ggml_set_name(ggml_new_tensor(ctx, spec.type, static_cast<int>(spec.ne.size()), ne), name.c_str());
  }
  ggml_set_name(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 1024, 5000), "dec.embed.token.weight");
  LogCapture log;
  canary::CanaryWeights w;
  EXPECT_EQ(canary::build_canary_weights(ctx, hp, w), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR,
                           "canary: dec.embed.token.weight shape [1024,5000] expected [1024,5001]"))
      << log.all();
  ggml_free(ctx);
}

TEST(CanaryLoad, AGoodFileFillsCapabilitiesBudgetAndFrontend) {
  TinyModel m;
  m.str_arr("general.languages", {"de", "fr", "en"});  // "fr" has no id: not decodable
  Loaded l(m.write(scratch_path()));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const auto& model = l.m();
  EXPECT_EQ(model.variant, "canary");
  EXPECT_EQ(model.hp.lang_codes, (std::vector<std::string>{"en", "de"}));
  EXPECT_EQ(model.hp.lang_ids, (std::vector<int32_t>{transcribe::canary_test::kEn, transcribe::canary_test::kDe}));
  EXPECT_EQ(model.hp.eos_id, transcribe::canary_test::kEot);
  EXPECT_EQ(model.hp.fe_pad_mode, "reflect");
  EXPECT_EQ(model.caps.native_sample_rate, 16000);
  EXPECT_EQ(model.caps.supports_translate, 1);
  EXPECT_EQ(model.caps.max_timestamp_kind, 0);
  EXPECT_EQ(model.caps.max_audio_ms, 400000);
  EXPECT_EQ(model.features & 0x18, 0x18);
  const transcribe::ContextBudget& b = model.context_budget;
  EXPECT_EQ(b.present, 1);
  EXPECT_EQ(b.enabled, 1);
  EXPECT_EQ(b.context_positions, 32);
  EXPECT_EQ(b.reserved_output_positions, 512);
  EXPECT_EQ(b.kv_elements_per_position, 8 * 1 * 2);
  ASSERT_TRUE(model.frontend.has_value());
  EXPECT_EQ(model.frontend->config().num_mels, 128);
  // F16 point-wise weights run as F32 copies on the CPU.
  EXPECT_EQ(model.w.blocks[0].view.conv_pw1.w->type, GGML_TYPE_F32);
  EXPECT_EQ(model.w.blocks[0].view.conv_pw2.w->type, GGML_TYPE_F32);
  ASSERT_NE(model.w.blocks[0].view.conv_bn_scale, nullptr);
}

TEST(CanaryLoad, ConstantPaddingAndMissingEosFallBackAsDocumented) {
  TinyModel m;
  m.str("stt.frontend.pad_mode", "constant");
  m.keys.erase("tokenizer.ggml.eos_token_id");
  Loaded l(m.write(scratch_path()));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  EXPECT_EQ(l.m().hp.fe_pad_mode, "constant");
  EXPECT_EQ(l.m().hp.eos_id, transcribe::canary_test::kEot);  // the end-of-text id
}

TEST(CanaryGeometry, EncoderFramesAndAudioLimit) {
  struct Case {
    int32_t n, f, t_enc;
  };
  for (const Case c : {Case{1000, 8, 125}, Case{1001, 8, 126}, Case{1, 8, 1}, Case{1000, 3, 333}, Case{1000, 1, 1000},
                       Case{0, 8, 0}, Case{1000, 0, 0}}) {
    EXPECT_EQ(canary::canary_predict_t_enc(c.n, c.f), c.t_enc) << c.n << " / " << c.f;
  }
  canary::CanaryHParams hp;
  hp.pos_emb_max_len = 5000;
  hp.subsampling_factor = 8;
  hp.fe_hop_length = 160;
  hp.fe_sample_rate = 16000;
  EXPECT_EQ(canary::canary_max_audio_ms(hp), 400000);
  hp.pos_emb_max_len = 0;
  EXPECT_EQ(canary::canary_max_audio_ms(hp), 0);
}

TEST(CanaryCache, OnlyF32AndF16CachesAreMade) {
  ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  ASSERT_NE(cpu, nullptr);
  canary::CanaryKvCache cache;
  {
    LogCapture log;
    EXPECT_FALSE(canary::kv_cache_init(cache, cpu, 16, 4, 8, 2, GGML_TYPE_Q8_0));
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "canary kv_cache: unsupported kv_type=8"));
    EXPECT_EQ(cache.buffer, nullptr);
  }
  ASSERT_TRUE(canary::kv_cache_init_batched(cache, cpu, 16, 4, 8, 2, 3, GGML_TYPE_F16));
  EXPECT_EQ(ggml_nelements(cache.k_self), 16 * 8 * 2 * 3);
  EXPECT_EQ(ggml_nelements(cache.v_cross), 4 * 8 * 2 * 3);
  EXPECT_EQ(cache.n_batch, 3);
  cache.free();
  EXPECT_EQ(cache.buffer, nullptr);
  EXPECT_EQ(cache.n_batch, 1);
  transcribe::safe_backend_free(cpu);
}

TEST(CanarySession, FlashSwitchesFollowTheEnvironmentForceWinning) {
  const std::string path = TinyModel().write(scratch_path());
  testkit::ScopedEnv no("TRANZODEZO_NO_FLASH", "1");
  {
    Loaded l(path);
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    EXPECT_FALSE(l.s().flash_enc);
    EXPECT_FALSE(l.s().flash_dec);
  }
  testkit::ScopedEnv force("TRANZODEZO_FORCE_FLASH", "1");
  Loaded l(path, 24);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  EXPECT_TRUE(l.s().flash_enc);
  EXPECT_TRUE(l.s().flash_dec);
  EXPECT_EQ(l.s().n_ctx, 24);
}

}  // namespace
