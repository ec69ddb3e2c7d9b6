#include "engine/families/funasr_nano/model.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/core/log_capture_for_tests.h"
#include "engine/families/funasr_nano/funasr_nano_testutil.h"
#include "tests/testkit/testkit.h"

namespace transcribe::funasr_nano {
namespace {

using funasr_nano_test::Loaded;
using funasr_nano_test::Tiny;
using funasr_nano_test::TinyModel;
using funasr_nano_test::vocab;

class FunAsrNanoLoad : public testutil::ModelFileTest {};

TEST_F(FunAsrNanoLoad, AbsentOptionalKeysTakeTheirDefaults) {
  Loaded l(write(TinyModel{}));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const FunAsrNanoModel& m = l.m();
  const FunAsrNanoHParams& hp = m.hparams;
  EXPECT_EQ(m.variant, "fun-asr-nano-2512");
  EXPECT_TRUE(hp.enc.normalize_before);
  EXPECT_TRUE(hp.use_low_frame_rate);
  EXPECT_TRUE(hp.tie_word_embeddings);
  EXPECT_TRUE(hp.upscale_samples);
  EXPECT_TRUE(hp.snip_edges);
  EXPECT_FALSE(hp.apply_cmvn);
  EXPECT_EQ(hp.eos_token_id, vocab().eos);
  EXPECT_EQ(hp.n_vocab, hp.lm.vocab);
  testutil::expect_chat_tokens(m.chat, vocab());
  EXPECT_NE(m.weights.decoder.layers[0].gate_up_w, nullptr);
  EXPECT_NE(m.frontend, nullptr);
  EXPECT_EQ(m.caps.native_sample_rate, 16000);
  EXPECT_EQ(m.caps.supports_translate, 0);
  EXPECT_EQ(m.features & 0x28, 0x28);
  EXPECT_EQ(m.features & 0x10, 0);
  EXPECT_EQ(m.caps.max_audio_ms, funasr_nano_max_audio_ms(hp));
  testutil::expect_budget(m.context_budget, {.context_positions = 4096,
                                             .reserved_prompt_positions = 48,
                                             .reserved_output_positions = 256,
                                             .audio_ms_per_position = 480.0,
                                             .kv_elements_per_position = int64_t{1} * 8 * 1 * 2});
  EXPECT_EQ(l.s().kv.n_ctx, 2048);
  EXPECT_EQ(l.s().n_ctx, 0);
}

TEST_F(FunAsrNanoLoad, EachBrokenFileIsRefusedWithItsMessage) {
  const std::string kernel_msg = "kernel must be positive and odd)";
  expect_refused<TinyModel>({
      {"one encoder block", [](TinyModel& m) { m.u32(TinyModel::fk("encoder.n_blocks"), 1); }, kernel_msg},
      {"even kernel", [](TinyModel& m) { m.u32(TinyModel::fk("encoder.kernel_size"), 10); }, kernel_msg},
      {"untied head",
       [](TinyModel& m) { m.num(TinyModel::fk("decoder.tie_word_embeddings"), GGUF_TYPE_BOOL, 0); },
       "funasr_nano: decoder.tie_word_embeddings=false is not supported (graph reuses dec.token_embd.weight as the "
       "lm_head)"},
      {"no newline piece",
       [](TinyModel& m) {
         std::vector<std::string> pieces = vocab().pieces;
         pieces[static_cast<size_t>(vocab().id("\n"))] = "<unused>";
         m.str_arr("tokenizer.ggml.tokens", pieces);
       },
       "funasr_nano: chat-template piece \"\xC4\x8A\" not in tokenizer"},
      {"adaptor input wider than the encoder",
       [](TinyModel& m) {
         m.u32(TinyModel::fk("adaptor.encoder_dim"), 32);
         m.put("adaptor.linear1.weight", GGML_TYPE_F32, {32, 16});
       },
       "adaptor.encoder_dim (32) != encoder d_model (16)"},
      {"CMVN requested without statistics",
       [](TinyModel& m) { m.num("stt.frontend.apply_cmvn", GGUF_TYPE_BOOL, 1); }, "apply_cmvn=true is not supported"},
      {"d_input off the stacked width", [](TinyModel& m) { m.u32(TinyModel::fk("encoder.d_input"), 55); },
       "encoder d_input (55) must equal num_mels (8)"},
      {"adaptor width off the decoder", [](TinyModel& m) { m.u32(TinyModel::fk("adaptor.llm_dim"), 8); },
       "adaptor llm_dim (8) != n_heads (2) * d_head (8)"},
      {"gelu adaptor", [](TinyModel& m) { m.str(TinyModel::fk("adaptor.activation"), "gelu"); },
       "unsupported adaptor activation \"gelu\""},
      {"CMVN normalisation", [](TinyModel& m) { m.str("stt.frontend.normalize", "global_cmvn"); },
       "unsupported frontend normalize \"global_cmvn\""},
      {"vocabulary size off", [](TinyModel& m) { m.u32(TinyModel::fk("decoder.vocab_size"), 7); },
       "funasr_nano: tokenizer vocab ("},
      {"gate and up types differ",
       [](TinyModel& m) { m.put("dec.layers.0.ffn.up.weight", GGML_TYPE_F16, {16, 8}); },
       "funasr_nano: ffn gate/up dtype mismatch at layer 0"},
      {"missing adaptor block tensor", [](TinyModel& m) { m.tensors.erase("adaptor.blocks.0.attn.k.bias"); },
       "adaptor.blocks.0.attn.k.bias"},
      {"missing embedding", [](TinyModel& m) { m.tensors.erase("dec.token_embd.weight"); },
       "funasr_nano: missing tensor \"dec.token_embd.weight\""},
  });
}

TEST_F(FunAsrNanoLoad, NoTensorPointLayersAndNoAdaptorBlocksAreAccepted) {
  Tiny t;
  t.tp_blocks = 0;
  t.adaptor_blocks = 0;
  t.n_blocks = 2;
  Loaded l(write(TinyModel{t}));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  EXPECT_TRUE(l.m().weights.enc.tp_blocks.empty());
  EXPECT_TRUE(l.m().weights.adaptor_blocks.empty());
}

TEST(FunAsrNanoMaxAudio, CountsEightLfrFramesPerPositionPastTheReserve) {
  struct Case {
    int32_t positions;
    bool low_frame_rate;
    int64_t want;
  };
  for (const Case& c : {Case{304, true, 0}, Case{305, true, 480}, Case{40960, true, 19514880}, Case{305, false, 60}}) {
    FunAsrNanoHParams hp;
    hp.lm.max_positions = c.positions;
    hp.hop_length = 160;
    hp.lfr_n = 6;
    hp.sample_rate = 16000;
    hp.use_low_frame_rate = c.low_frame_rate;
    EXPECT_EQ(funasr_nano_max_audio_ms(hp), c.want) << c.positions;
  }
}

}  // namespace
}  // namespace transcribe::funasr_nano
