#include "engine/families/voxtral/model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/families/voxtral/voxtral_testutil.h"

namespace {

using namespace transcribe::voxtral_test;
using testkit::TensorSpec;
namespace vx = transcribe::voxtral;

TEST(VoxtralModel, LoadsTheTinyModelWithItsControlTokensAndCapabilities) {
  testkit::TempDir dir;
  TinyModel tm;
  // Keys a file may leave out.
  for (const char* k : {"stt.voxtral.decoder.tie_word_embeddings", "stt.frontend.pad_mode", "stt.frontend.mel_norm",
                        "stt.frontend.center"}) {
    tm.keys.erase(k);
  }
  Loaded l(tm.write(dir / "m.gguf"));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const vx::VoxtralModel& m = l.m();
  const Vocab& v = vocab();
  EXPECT_EQ(m.variant, "voxtral-mini-3b-2507");
  EXPECT_EQ(m.specials.bos, v.bos);
  EXPECT_EQ(m.specials.inst, v.inst);
  EXPECT_EQ(m.specials.begin_audio, v.begin_audio);
  EXPECT_EQ(m.specials.inst_end, v.inst_end);
  EXPECT_EQ(m.specials.transcribe, v.transcribe);
  EXPECT_EQ(m.specials.eos, v.eos);
  EXPECT_EQ(m.hparams.fe_pad_mode, "reflect");
  EXPECT_TRUE(m.hparams.center);
  EXPECT_FALSE(m.hparams.tie_word_embeddings);
  EXPECT_EQ(m.caps.native_sample_rate, 16000);
  EXPECT_EQ(m.caps.max_timestamp_kind, 0);
  EXPECT_EQ(m.caps.supports_translate, 1);
  EXPECT_EQ(m.features & 0x39u, 0x09u);
  // 1 s windows of 10 tokens, (512 - 464) tokens of room.
  EXPECT_EQ(m.caps.max_audio_ms, 4800);
  ASSERT_EQ(m.weights.decoder.layers.size(), 1u);
  EXPECT_NE(m.weights.decoder.layers[0].gate_up_w, nullptr);
}

TEST(VoxtralModel, MaxAudioFollowsTheWindowAndThePositionTable) {
  struct Case {
    int32_t frames, hop, rate, positions, downsample, max_pos;
    int64_t want;
  };
  for (const Case& c : {Case{3000, 160, 16000, 1500, 4, 32768, 2584320}, Case{3000, 160, 16000, 1500, 4, 464, 0},
                        Case{0, 160, 16000, 1500, 4, 32768, 0}, Case{3000, 160, 16000, 2, 4, 32768, 0}}) {
    vx::VoxtralHParams hp;
    hp.nb_max_frames = c.frames;
    hp.fe_hop_length = c.hop;
    hp.fe_sample_rate = c.rate;
    hp.max_source_positions = c.positions;
    hp.downsample_factor = c.downsample;
    hp.lm.max_positions = c.max_pos;
    EXPECT_EQ(vx::voxtral_max_audio_ms(hp), c.want) << c.frames << " " << c.positions << " " << c.max_pos;
  }
}

class VoxtralModelFile : public transcribe::testutil::ModelFileTest {};

TEST_F(VoxtralModelFile, EveryBrokenFileIsRefusedWithItsMessage) {
  const Vocab& v = vocab();
  const double n_pieces = static_cast<double>(v.pieces.size());
  expect_refused<TinyModel>({
      {"control piece missing",
       [&](TinyModel& t) {
         auto pieces = v.pieces;
         pieces[static_cast<size_t>(v.transcribe)] = "[TRANSCRIBE_NOT]";
         t.str_arr("tokenizer.ggml.tokens", pieces);
       },
       "voxtral: control token \"[TRANZODEZO]\" not in tokenizer"},
      // A tensor is missing too: the vocabulary check comes first.
      {"one piece short",
       [&](TinyModel& t) {
         t.u32(TinyModel::vk("decoder.vocab_size"), n_pieces + 1);
         t.tensors.erase("dec.output_norm.weight");
       },
       "tokenizer vocab"},
      {"audio token outside vocabulary", [&](TinyModel& t) { t.u32(TinyModel::vk("audio_token_id"), n_pieces); },
       "audio_token_id"},
      {"sample rate 0", [](TinyModel& t) { t.u32("stt.frontend.sample_rate", 0); }, "sample_rate"},
      {"hop 0", [](TinyModel& t) { t.u32("stt.frontend.hop_length", 0); }, "hop_length"},
      {"window key of wrong type", [](TinyModel& t) { t.str("stt.frontend.nb_max_frames", "100"); },
       "voxtral: \"stt.frontend.nb_max_frames\" has wrong type"},
      {"required key missing", [](TinyModel& t) { t.keys.erase(TinyModel::vk("encoder.ffn_dim")); },
       "stt.voxtral.encoder.ffn_dim"},
      {"head_dim", [](TinyModel& t) { t.u32(TinyModel::vk("encoder.head_dim"), 3); },
       "voxtral: encoder head_dim (3) != d_model/n_heads (4)"},
      {"input_dim", [](TinyModel& t) { t.u32(TinyModel::vk("projector.input_dim"), 32); },
       "voxtral: projector input_dim (32) != enc_d_model*downsample (40)"},
      {"positions and downsample",
       [](TinyModel& t) {
         t.u32(TinyModel::vk("projector.downsample_factor"), 3);
         t.u32(TinyModel::vk("projector.input_dim"), 24);
       },
       "voxtral: max_source_positions (50) not divisible by downsample (3)"},
      {"kv heads", [](TinyModel& t) { t.u32(TinyModel::vk("decoder.n_kv_heads"), 3); },
       "voxtral: n_heads (4) not divisible by n_kv_heads (3)"},
      {"decoder act", [](TinyModel& t) { t.str(TinyModel::vk("decoder.hidden_act"), "gelu"); },
       "unsupported decoder hidden_act \"gelu\""},
      {"encoder act", [](TinyModel& t) { t.str(TinyModel::vk("encoder.activation"), "relu"); },
       "unsupported encoder activation \"relu\""},
      {"projector act", [](TinyModel& t) { t.str(TinyModel::vk("projector.hidden_act"), "silu"); },
       "unsupported projector hidden_act \"silu\""},
      {"frontend type", [](TinyModel& t) { t.str("stt.frontend.type", "fbank"); },
       "unsupported frontend type \"fbank\""},
      {"tensor missing", [](TinyModel& t) { t.tensors.erase("enc.blocks.0.attn.v.bias"); },
       "enc.blocks.0.attn.v.bias"},
      {"tensor shape", [](TinyModel& t) { t.tensors["enc.pos_emb.weight"].ne = {8, 49}; }, "enc.pos_emb.weight"},
      {"gate/up types",
       [](TinyModel& t) { t.tensors["dec.blocks.0.ffn.up.weight"].type = GGML_TYPE_F16; },
       "voxtral: ffn gate/up dtype mismatch at layer 0"},
      {"window tensor size", [](TinyModel& t) { t.tensors["frontend.window"] = TensorSpec{GGML_TYPE_F32, {399}}; },
       "frontend.window"},
  });
}

}  // namespace
