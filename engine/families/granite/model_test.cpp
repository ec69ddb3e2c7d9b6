#include "engine/families/granite/model.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/core/log_capture_for_tests.h"
#include "engine/families/granite/granite_testutil.h"
#include "tests/testkit/testkit.h"

namespace transcribe::granite {
namespace {

using granite_test::Loaded;
using granite_test::Tiny;
using granite_test::TinyModel;

class GraniteLoad : public testutil::ModelFileTest {};

TEST_F(GraniteLoad, TinyModelLoadsWithDefaultsAndPublishesItsCapabilities) {
  Loaded l(write(TinyModel{}));
  ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
  const GraniteModel& m = l.m();
  EXPECT_EQ(m.variant, "granite-speech");
  EXPECT_EQ(m.hparams.variant, "");
  EXPECT_EQ(m.caps.max_timestamp_kind, 0);  // no word-timestamp key
  EXPECT_EQ(m.caps.native_sample_rate, 16000);
  EXPECT_EQ(m.caps.supports_translate, 1);
  EXPECT_TRUE(m.features & 0x08);
  EXPECT_EQ(m.hparams.eos_token_id, granite_test::vocab().eot);
  EXPECT_EQ(m.hparams.pad_token_id, granite_test::vocab().pad);
  EXPECT_EQ(m.chat.start_of_role, granite_test::vocab().sor);
  EXPECT_TRUE(m.frontend.has_value());
  ASSERT_EQ(m.weights.decoder.layers.size(), 2u);
  EXPECT_NE(m.weights.decoder.layers[0].gate_up_w, nullptr);
  EXPECT_NE(m.weights.enc_blocks[1].bn_scale, nullptr);
  EXPECT_NE(m.weights.decoder.output, nullptr);
  // window 6 / downsample 2: three audio tokens of 2 × 6 × 10 ms / 3 = 40 ms each.
  testutil::expect_budget(m.context_budget, {.context_positions = 4096,
                                             .reserved_prompt_positions = 64,
                                             .reserved_output_positions = 256,
                                             .audio_ms_per_position = 40.0,
                                             .kv_elements_per_position = 1 * 8 * 2 * 2});
}

TEST_F(GraniteLoad, WordTimestampKeyAndTiedHead) {
  TinyModel words;
  words.num("stt.capability.word_timestamps", GGUF_TYPE_BOOL, 1);
  words.str("stt.variant", "granite-speech-4.1-2b");
  Loaded a(write(words));
  ASSERT_EQ(a.status, TRANSCRIBE_OK) << log_.all();
  EXPECT_EQ(a.m().caps.max_timestamp_kind, 3);
  EXPECT_EQ(a.m().variant, "granite-speech-4.1-2b");
  EXPECT_EQ(a.m().hparams.variant, "granite-speech-4.1-2b");

  Tiny t;
  t.dec.output = false;  // tied to the embedding
  Loaded b(write(TinyModel(t)));
  ASSERT_EQ(b.status, TRANSCRIBE_OK) << log_.all();
  EXPECT_EQ(b.m().weights.decoder.output, nullptr);
}

TEST_F(GraniteLoad, RefusesFilesTheGraphsCannotRun) {
  expect_refused<TinyModel>({
      {"negative cat entry",
       [](TinyModel& m) {
         m.u32(TinyModel::gk("encoder.n_layers"), 4);
         m.i32_arr(TinyModel::gk("encoder.cat_hidden_layers"), {-1});
         m.u32(TinyModel::gk("projector.encoder_hidden_size"), 32);
       },
       "granite: cat_hidden_layers entry -1 out of range [0, 4)"},
      {"cat entry 0",
       [](TinyModel& m) {
         m.i32_arr(TinyModel::gk("encoder.cat_hidden_layers"), {0});
         m.u32(TinyModel::gk("projector.encoder_hidden_size"), 32);
       },
       "granite: cat_hidden_layers entry 0 names no finished layer"},
      {"cat entry twice",
       [](TinyModel& m) {
         m.u32(TinyModel::gk("encoder.n_layers"), 4);
         m.i32_arr(TinyModel::gk("encoder.cat_hidden_layers"), {2, 2});
         m.u32(TinyModel::gk("projector.encoder_hidden_size"), 48);
       },
       "granite: cat_hidden_layers entry 2 is listed twice"},
      {"cat width",
       [](TinyModel& m) { m.i32_arr(TinyModel::gk("encoder.cat_hidden_layers"), {1}); },
       "granite: prj.encoder_hidden_size (16) does not match hidden*(1+|cat_hidden_layers|) = 16 * (1 + 1) = 32"},
      {"downsample above window",
       [](TinyModel& m) { m.u32(TinyModel::gk("downsample_rate"), 8); },
       "granite: window_size (6) / downsample_rate (8) must be a positive multiple of 3"},
      {"four queries per window",
       [](TinyModel& m) { m.u32(TinyModel::gk("window_size"), 8); },
       "granite: window_size (8) / downsample_rate (2) must be a positive multiple of 3"},
      {"input width", [](TinyModel& m) { m.u32("stt.frontend.num_mels", 10); },
       "granite: encoder input_dim (16) != 2 * num_mels (10)"},
      {"even kernel", [](TinyModel& m) { m.u32(TinyModel::gk("encoder.conv_kernel_size"), 4); },
       "granite: conv_kernel_size (4) must be odd"},
      {"context above table", [](TinyModel& m) { m.u32(TinyModel::gk("encoder.context_size"), 9); },
       "granite: context_size (9) > max_pos_emb (8)"},
      {"zero heads", [](TinyModel& m) { m.u32(TinyModel::gk("encoder.n_heads"), 0); },
       "granite: encoder hparams must be positive"},
      {"gqa", [](TinyModel& m) { m.u32(TinyModel::gk("decoder.n_kv_heads"), 3); },
       "granite: dec n_heads (2) not divisible by n_kv_heads (3)"},
      {"multiplier", [](TinyModel& m) { m.f32(TinyModel::gk("decoder.logits_scaling"), 0.0); },
       "granite: decoder multipliers must be > 0 (emb=3, logits=0, attn=0.25, residual=0.5)"},
      {"mel norm", [](TinyModel& m) { m.str("stt.frontend.mel_norm", "slaney"); },
       "granite: unsupported frontend mel_norm \"slaney\" (only \"htk\")"},
      {"projector act", [](TinyModel& m) { m.str(TinyModel::gk("projector.hidden_act"), "relu"); },
       "granite: unsupported projector hidden_act \"relu\" (only gelu)"},
      {"vocab", [](TinyModel& m) { m.u32(TinyModel::gk("decoder.vocab_size"), 7); },
       "granite: tokenizer vocab ("},
      {"cat type", [](TinyModel& m) { m.str(TinyModel::gk("encoder.cat_hidden_layers"), "1"); },
       "granite: stt.granite.encoder.cat_hidden_layers has wrong type"},
      {"missing required key", [](TinyModel& m) { m.keys.erase(TinyModel::gk("window_size")); },
       "required KV \"stt.granite.window_size\" missing or wrong type"},
      {"two queries",
       [](TinyModel& m) { m.put("proj.query", GGML_TYPE_F32, {8, 2, 1}); }, "proj.query"},
      {"untied without head", [](TinyModel& m) { m.tensors.erase("dec.output.weight"); }, "dec.output.weight"},
      {"gate/up types",
       [](TinyModel& m) { m.put("dec.blocks.1.ffn.up.weight", GGML_TYPE_F16, {16, 8}); },
       "granite: ffn gate/up dtype mismatch at dec layer 1"},
  });
}

TEST_F(GraniteLoad, RequiredChatPiecesAndOptionalRolePieces) {
  {
    TinyModel m;
    auto pieces = granite_test::vocab().pieces;
    pieces[static_cast<size_t>(granite_test::vocab().pad)] = "<|not_pad|>";
    m.str_arr("tokenizer.ggml.tokens", pieces);
    transcribe_model* model = nullptr;
    EXPECT_EQ(transcribe_model_load_file(write(m).c_str(), nullptr, &model), TRANSCRIBE_ERR_GGUF);
    EXPECT_NE(log_.all().find("granite: tokenizer missing required piece \"<|pad|>\""), std::string::npos);
  }
  TinyModel m;
  auto pieces = granite_test::vocab().pieces;
  pieces[static_cast<size_t>(granite_test::vocab().sor)] = "<|other|>";
  m.str_arr("tokenizer.ggml.tokens", pieces);
  Loaded l(write(m));
  ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
  EXPECT_EQ(l.m().chat.start_of_role, -1);
}

TEST(GraniteMaxAudio, WindowsOfTheContextLeftAfterPromptAndAnswer) {
  struct Case {
    int window, downsample, hop, positions;
    int64_t want;
  };
  for (const Case& c : {Case{15, 5, 160, 4096, 377400}, Case{15, 5, 160, 320, 0}, Case{15, 5, 160, 321, 0},
                        Case{15, 5, 160, 324, 300}, Case{5, 15, 160, 4096, 0}, Case{15, 5, 0, 4096, 0}}) {
    GraniteHParams hp;
    hp.window_size = c.window;
    hp.downsample_rate = c.downsample;
    hp.fe_hop_length = c.hop;
    hp.fe_sample_rate = 16000;
    hp.lm.max_positions = c.positions;
    EXPECT_EQ(granite_max_audio_ms(hp), c.want) << c.window << "/" << c.downsample << " " << c.positions;
  }
}

}  // namespace
}  // namespace transcribe::granite
