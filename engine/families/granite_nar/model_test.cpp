#include "engine/families/granite_nar/model.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/core/log_capture_for_tests.h"
#include "engine/families/granite_nar/granite_nar_testutil.h"
#include "tests/testkit/testkit.h"

namespace transcribe::granite_nar {
namespace {

using granite_nar_test::Loaded;
using granite_nar_test::TinyModel;

class GraniteNarLoad : public testutil::ModelFileTest {};

TEST_F(GraniteNarLoad, TinyModelLoadsWithDefaults) {
  Loaded l(write(TinyModel{}));
  ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
  const GraniteNarModel& m = l.m();
  EXPECT_EQ(m.variant, "granite-speech-nar");
  EXPECT_EQ(m.hparams.enc_layer_indices, std::vector<int32_t>{-1});
  EXPECT_EQ(m.hparams.dec_eos_id, granite_nar_test::vocab().eos);  // the tokenizer's, not the key's 5
  EXPECT_EQ(m.caps.max_timestamp_kind, 0);
  EXPECT_EQ(m.caps.supports_translate, 0);
  EXPECT_TRUE(m.frontend.has_value());
  EXPECT_NE(m.weights.ctc_bpe.w, nullptr);
  EXPECT_NE(m.weights.enc_blocks[1].bn_scale, nullptr);
  // Block 6 over downsample 2: three tokens of 2 × 2 × 10 ms = 40 ms each.
  testutil::expect_budget(m.context_budget, {.context_positions = 4096,
                                             .reserved_prompt_positions = 0,
                                             .reserved_output_positions = 256,
                                             .audio_ms_per_position = 40.0,
                                             .kv_elements_per_position = 1 * 8 * 2 * 2});
  EXPECT_EQ(m.caps.max_audio_ms, int64_t{6} * 160 * ((4096 - 256) / 3) * 2000 / 16000);
}

TEST_F(GraniteNarLoad, OptionalKeysAndTheBpeHead) {
  {
    TinyModel m;
    m.keys.erase(TinyModel::nk("encoder.bpe_blank_id"));
    Loaded l(write(m));
    ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
    EXPECT_EQ(l.m().hparams.enc_bpe_blank_id, 0);
    int errors = 0;
    for (const auto& [level, text] : log_.records()) errors += level == TRANSCRIBE_LOG_ERROR;
    EXPECT_EQ(errors, 1);
    EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, "stt.granite_nar.encoder.bpe_blank_id"));
  }
  {
    TinyModel m;
    m.drop_bpe_head();
    Loaded l(write(m));
    ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
    EXPECT_EQ(l.m().weights.ctc_bpe.w, nullptr);
  }
  {
    // 256 positions leave no audio room next to the text, yet the budget is described.
    TinyModel m;
    m.u32(TinyModel::nk("text.max_position_embeddings"), 256);
    Loaded l(write(m));
    ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
    EXPECT_EQ(l.m().caps.max_audio_ms, 0);
    EXPECT_EQ(l.m().context_budget.present, 1);
    EXPECT_EQ(l.m().context_budget.context_positions, 256);
  }
}

TEST_F(GraniteNarLoad, RefusesFilesTheGraphsCannotRun) {
  expect_refused<TinyModel>({
      {"layer count", [](TinyModel& m) { m.u32(TinyModel::nk("projector.num_encoder_layers"), 2); },
       "granite_nar: prj_num_encoder_layers (2) != len(enc_layer_indices) (1)"},
      {"llm width", [](TinyModel& m) { m.u32(TinyModel::nk("projector.llm_dim"), 8); },
       "granite_nar: dec_hidden (16) != prj_llm_dim (8)"},
      {"layer list type", [](TinyModel& m) { m.str(TinyModel::nk("encoder.layer_indices"), "-1"); },
       "granite_nar: encoder.layer_indices wrong type"},
      {"chars type", [](TinyModel& m) { m.u32(TinyModel::nk("ctc_chars"), 1); }, "granite_nar: ctc_chars wrong type"},
      {"empty layer list",
       [](TinyModel& m) {
         m.i32_arr(TinyModel::nk("encoder.layer_indices"), {});
         m.u32(TinyModel::nk("projector.num_encoder_layers"), 0);
       },
       "granite_nar: encoder.layer_indices is empty"},
      {"one encoder layer", [](TinyModel& m) { m.u32(TinyModel::nk("encoder.n_layers"), 1); },
       "granite_nar: the encoder needs at least 2 layers (n_layers=1)"},
      {"input width", [](TinyModel& m) { m.u32("stt.frontend.num_mels", 10); },
       "granite_nar: encoder input_dim (16) != 2 * num_mels (10)"},
      {"projector input", [](TinyModel& m) { m.u32(TinyModel::nk("projector.encoder_dim"), 8); },
       "granite_nar: prj_encoder_dim (8) != enc_hidden (16)"},
      {"block past table", [](TinyModel& m) { m.u32(TinyModel::nk("encoder.context_size"), 10); },
       "granite_nar: context_size (10) must be in [1, max_pos_emb + 1] (max_pos_emb 8)"},
      {"downsample above block", [](TinyModel& m) { m.u32(TinyModel::nk("projector.downsample_rate"), 8); },
       "granite_nar: projector downsample_rate (8) must be in [1, block_size] and divide block_size (6)"},
      {"downsample not dividing", [](TinyModel& m) { m.u32(TinyModel::nk("projector.downsample_rate"), 4); },
       "granite_nar: projector downsample_rate (4) must be in [1, block_size] and divide block_size (6)"},
      {"gqa", [](TinyModel& m) { m.u32(TinyModel::nk("text.n_kv_heads"), 3); },
       "granite_nar: dec n_heads (2) not divisible by n_kv_heads (3)"},
      {"zero heads", [](TinyModel& m) { m.u32(TinyModel::nk("projector.n_heads"), 0); },
       "granite_nar: head counts and widths must be positive"},
      {"even kernel", [](TinyModel& m) { m.u32(TinyModel::nk("encoder.conv_kernel_size"), 4); },
       "granite_nar: conv_kernel_size (4) must be odd"},
      {"bpe past vocabulary",
       [](TinyModel& m) {
         const double v = static_cast<double>(granite_nar_test::vocab().pieces.size());
         m.u32(TinyModel::nk("encoder.bpe_output_dim"), v + 2);
         m.put("enc.ctc_bpe.weight", GGML_TYPE_F32, {16, static_cast<int64_t>(v) + 2});
         m.put("enc.ctc_bpe.bias", GGML_TYPE_F32, {static_cast<int64_t>(v) + 2});
       },
       "granite_nar: the BPE head emits ids up to 260, beyond dec_vocab_size (260)"},
      {"vocab", [](TinyModel& m) { m.u32(TinyModel::nk("text.vocab_size"), 261); },
       "granite_nar: tokenizer vocab (260) != dec_vocab_size (261)"},
      {"missing tensor", [](TinyModel& m) { m.tensors.erase("prj.window_positions"); }, "prj.window_positions"},
  });
}

TEST(GraniteNarMaxAudio, WindowsOfTheContextAfterTheTextReserve) {
  struct Case {
    int block, downsample, hop, positions;
    int64_t want;
  };
  for (const Case& c : {Case{15, 5, 160, 4096, int64_t{15} * 160 * (3840 / 3) * 2000 / 16000},
                        Case{15, 5, 160, 256, 0}, Case{5, 15, 160, 4096, 0}, Case{15, 0, 160, 4096, 3840 / 3 * 15 * 160 * 2000LL / 16000},
                        Case{0, 5, 160, 4096, 0}}) {
    GraniteNarHParams hp;
    hp.prj_block_size = c.block;
    hp.prj_downsample_rate = c.downsample;
    hp.fe_hop_length = c.hop;
    hp.fe_sample_rate = 16000;
    hp.lm.max_positions = c.positions;
    EXPECT_EQ(granite_nar_max_audio_ms(hp), c.want) << c.block << "/" << c.downsample << " " << c.positions;
  }
}

}  // namespace
}  // namespace transcribe::granite_nar
