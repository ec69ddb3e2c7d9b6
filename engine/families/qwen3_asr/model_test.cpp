#include "engine/families/qwen3_asr/model.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/core/log_capture_for_tests.h"
#include "engine/families/qwen3_asr/qwen3_asr_testutil.h"

namespace transcribe::qwen3_asr {
namespace {

using qwen3_asr_test::Loaded;
using qwen3_asr_test::TinyModel;
using qwen3_asr_test::vocab;

class Qwen3AsrLoad : public testutil::ModelFileTest {};

TEST_F(Qwen3AsrLoad, TinyModelLoadsWithTheDefaultsOfAbsentOptionalKeys) {
  Loaded l(write(TinyModel{}));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const QwenAsrModel& m = l.m();
  EXPECT_EQ(m.variant, "qwen3-asr");
  EXPECT_EQ(std::string(transcribe_model_arch_string(l.model)), "qwen3_asr");
  const QwenAsrHParams& hp = m.hparams;
  EXPECT_TRUE(hp.rope_mrope_interleaved);
  EXPECT_TRUE(hp.tie_word_embeddings);
  EXPECT_TRUE(hp.center);
  EXPECT_EQ(hp.fe_pad_mode, "reflect");
  EXPECT_EQ(hp.mel_norm, "slaney");
  EXPECT_EQ(hp.chunk_length, 0);
  EXPECT_EQ(hp.eos_id, vocab().eos);
  EXPECT_EQ(hp.tok_vocab, hp.lm.vocab);
  testutil::expect_chat_tokens(m.chat, vocab());
  EXPECT_TRUE(m.frontend.has_value());
  EXPECT_NE(m.weights.decoder.layers[0].gate_up_w, nullptr);
  EXPECT_EQ(m.caps.native_sample_rate, 16000);
  EXPECT_EQ(m.caps.max_timestamp_kind, 0);
  EXPECT_EQ(m.caps.supports_translate, 0);
  EXPECT_EQ(m.caps.max_audio_ms, qwen3_asr_max_audio_ms(hp));
}

TEST(Qwen3AsrMaxAudio, CountsEightMelFramesPerPositionPastTheReserve) {
  struct Case {
    int32_t positions, hop, rate;
    int64_t want;
  };
  for (const Case& c : {Case{65536, 160, 16000, 5218560}, Case{304, 160, 16000, 0}, Case{305, 160, 16000, 80},
                        Case{65536, 0, 16000, 0}, Case{65536, 160, 0, 0}}) {
    QwenAsrHParams hp;
    hp.lm.max_positions = c.positions;
    hp.fe_hop_length = c.hop;
    hp.fe_sample_rate = c.rate;
    EXPECT_EQ(qwen3_asr_max_audio_ms(hp), c.want) << c.positions << " " << c.hop << " " << c.rate;
  }
}

// Each broken file is refused with status 4 and the message that names its fault.
TEST_F(Qwen3AsrLoad, EveryLoadCheckRefusesItsMutant) {
  const auto k = [](const char* s) { return TinyModel::qk(s); };
  expect_refused<TinyModel>({
      {"required key absent", [&](TinyModel& m) { m.keys.erase(k("encoder.n_window")); },
       "required KV \"stt.qwen3_asr.encoder.n_window\" missing or wrong type"},
      {"plain u32 of another type", [](TinyModel& m) { m.str("stt.frontend.chunk_length", "30"); },
       "qwen3_asr: \"stt.frontend.chunk_length\" has wrong type"},
      {"optional key of another type", [](TinyModel& m) { m.u32("stt.frontend.pad_mode", 1); },
       "optional KV \"stt.frontend.pad_mode\" has wrong type"},
      {"no line-break piece",
       [](TinyModel& m) {
         std::vector<std::string> pieces = vocab().pieces;
         pieces[10] = "<0x0A>";
         m.str_arr("tokenizer.ggml.tokens", pieces);
       },
       "qwen3_asr: chat-template piece \"\xC4\x8A\" not in tokenizer"},
      {"encoder width not divisible", [&](TinyModel& m) { m.u32(k("encoder.n_heads"), 3); },
       "qwen3_asr: encoder d_model (8) not divisible by n_heads (3)"},
      {"zero decoder layers", [&](TinyModel& m) { m.u32(k("decoder.n_layers"), 0); },
       "qwen3_asr: decoder hparams must be positive"},
      {"zero encoder layers", [&](TinyModel& m) { m.u32(k("encoder.n_layers"), 0); },
       "qwen3_asr: encoder hparams must be positive"},
      {"query heads not divisible", [&](TinyModel& m) { m.u32(k("decoder.n_kv_heads"), 3); },
       "qwen3_asr: n_heads (2) not divisible by n_kv_heads (3)"},
      {"decoder activation", [&](TinyModel& m) { m.str(k("decoder.hidden_act"), "gelu"); },
       "qwen3_asr: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
      {"encoder activation", [&](TinyModel& m) { m.str(k("encoder.activation"), "relu"); },
       "qwen3_asr: unsupported encoder activation \"relu\" (only gelu)"},
      {"frontend type", [](TinyModel& m) { m.str("stt.frontend.type", "fbank"); },
       "qwen3_asr: unsupported frontend type \"fbank\""},
      {"untied head",
       [&](TinyModel& m) { m.num(k("decoder.tie_word_embeddings"), GGUF_TYPE_BOOL, 0); },
       "decoder.tie_word_embeddings=false is not supported"},
      {"mrope sections",
       [&](TinyModel& m) {
         m.u32(k("decoder.head_dim"), 128);
         m.u32(k("decoder.rope_mrope_section_t"), 24);
         m.u32(k("decoder.rope_mrope_section_h"), 20);
         m.u32(k("decoder.rope_mrope_section_w"), 24);
       },
       "qwen3_asr: mrope_section t+h+w (68) != head_dim/2 (64); single-modality RoPE reduction no longer valid"},
      {"plain rotary layout",
       [&](TinyModel& m) { m.num(k("decoder.rope_mrope_interleaved"), GGUF_TYPE_BOOL, 0); },
       "dec_rope_mrope_interleaved=false is not supported"},
      {"encoder output width", [&](TinyModel& m) { m.u32(k("encoder.output_dim"), 12); },
       "qwen3_asr: enc_output_dim (12) != dec_hidden (16); audio injection requires matching dims"},
      {"frontend bands differ from the encoder's", [](TinyModel& m) { m.u32("stt.frontend.num_mels", 20); },
       "qwen3_asr: stt.frontend.num_mels (20) != encoder num_mel_bins (16)"},
      {"vocabulary sizes differ", [&](TinyModel& m) { m.u32(k("decoder.vocab_size"), 300); },
       "qwen3_asr: tokenizer vocab ("},
      {"no end token", [](TinyModel& m) { m.keys.erase("tokenizer.ggml.eos_token_id"); },
       "qwen3_asr: GGUF tokenizer has no eos_token_id"},
      {"audio id past the vocabulary",
       [&](TinyModel& m) { m.u32(k("audio_token_id"), static_cast<double>(vocab().pieces.size())); },
       "qwen3_asr: audio_token_id ("},
      {"audio end id past the vocabulary", [&](TinyModel& m) { m.u32(k("audio_end_token_id"), 100000); },
       "qwen3_asr: audio_end_token_id (100000)"},
      {"conv-out width", [](TinyModel& m) { m.tensors["enc.conv_out.weight"].ne[0] = 12; }, "enc.conv_out.weight"},
      {"embedding missing", [](TinyModel& m) { m.tensors.erase("dec.token_embd.weight"); },
       "qwen3_asr: missing tensor \"dec.token_embd.weight\""},
      {"embedding width",
       [](TinyModel& m) {
         m.tensors["dec.token_embd.weight"].ne[0] = 8;
       },
       "qwen3_asr: dec.token_embd.weight ne[0]=8, expected 16"},
      {"embedding rows",
       [](TinyModel& m) { m.tensors["dec.token_embd.weight"].ne[1] = 7; },
       "qwen3_asr: dec.token_embd.weight ne[1]=7, expected"},
      {"gate and up of different types",
       [](TinyModel& m) { m.tensors["dec.blocks.0.ffn.gate.weight"].type = GGML_TYPE_F16; },
       "qwen3_asr: ffn gate/up dtype mismatch at layer 0 (1 vs 0)"},
      {"decoder layer tensor missing", [](TinyModel& m) { m.tensors.erase("dec.blocks.0.attn.k_norm.weight"); },
       "dec.blocks.0.attn.k_norm.weight"},
  });
}

TEST_F(Qwen3AsrLoad, MropeSectionsOnlyTheirSumIsChecked) {
  TinyModel m;
  m.u32(TinyModel::qk("decoder.rope_mrope_section_t"), 0);
  m.u32(TinyModel::qk("decoder.rope_mrope_section_h"), 0);
  m.u32(TinyModel::qk("decoder.rope_mrope_section_w"), 4);
  Loaded l(write(m));
  EXPECT_EQ(l.status, TRANSCRIBE_OK);
}

}  // namespace
}  // namespace transcribe::qwen3_asr
