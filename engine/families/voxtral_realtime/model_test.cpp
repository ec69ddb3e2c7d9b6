#include "engine/families/voxtral_realtime/model.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/families/voxtral_realtime/voxtral_realtime_testutil.h"
#include "tests/testkit/testkit.h"

namespace {

using namespace transcribe::voxtral_realtime_test;
namespace vr = transcribe::voxtral_realtime;

TEST(VoxtralRealtimeModel, LoadsWithDefaultsForOptionalKeys) {
  testkit::TempDir dir;
  TinyModel tm;
  for (const char* k : {"stt.voxtral_realtime.streaming_pad_token_id", "stt.voxtral_realtime.decoder.tie_word_embeddings",
                        "stt.frontend.pad_mode", "stt.frontend.mel_norm", "stt.frontend.center"}) {
    tm.keys.erase(k);
  }
  Loaded l(tm.write(dir / "m.gguf"));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const vr::Model& m = l.m();
  EXPECT_EQ(m.pad, 32);
  EXPECT_EQ(m.bos, vocab().bos);
  EXPECT_EQ(m.eos, vocab().eos);
  EXPECT_EQ(m.left_pad, 32);
  EXPECT_EQ(m.variant, "voxtral-mini-4b-realtime-2602");
  EXPECT_EQ(m.hparams.fe_pad_mode, "reflect");
  EXPECT_EQ(m.hparams.mel_norm, "slaney");
  EXPECT_TRUE(m.hparams.center);
  EXPECT_EQ(m.caps.native_sample_rate, 16000);
  EXPECT_EQ(m.caps.supports_translate, 0);
  EXPECT_EQ(m.caps.supports_streaming, 1);
  EXPECT_EQ(m.caps.family_flag, 1);
  EXPECT_EQ(m.caps.max_audio_ms, 0);
  EXPECT_EQ(m.features & 0x38u, 0x08u);
  ASSERT_EQ(m.weights.decoder.layers.size(), 2u);
  for (const vr::DecBlock& b : m.weights.decoder.layers) EXPECT_NE(b.gate_up_w, nullptr);
}

class VoxtralRealtimeModelFile : public transcribe::testutil::ModelFileTest {};

TEST_F(VoxtralRealtimeModelFile, EveryBrokenFileIsRefusedWithItsMessage) {
  auto set_u32 = [](const char* k, double v) { return [=](TinyModel& t) { t.u32(TinyModel::vk(k), v); }; };
  Tiny wide;
  wide.dec.hidden = 32;
  wide.dec.head_dim = 8;
  expect_refused<TinyModel>({
      {"pad as string", [](TinyModel& t) { t.str(TinyModel::vk("streaming_pad_token_id"), "32"); },
       "voxtral_realtime: streaming_pad_token_id wrong type"},
      {"untied head", [](TinyModel& t) { t.num(TinyModel::vk("decoder.tie_word_embeddings"), GGUF_TYPE_BOOL, 0); },
       "voxtral_realtime: decoder expects tied lm_head"},
      {"gate Q4_0 up Q8_0",
       [&](TinyModel& t) {
         t = TinyModel(wide);  // a decoder wide enough for whole quantized blocks
         t.tensors["dec.blocks.0.ffn.gate.weight"].type = GGML_TYPE_Q4_0;
         t.tensors["dec.blocks.0.ffn.up.weight"].type = GGML_TYPE_Q8_0;
       },
       "voxtral_realtime: dec ffn gate/up dtype mismatch at layer 0"},
      {"encoder GQA", set_u32("encoder.n_kv_heads", 1), "encoder expects full MHA"},
      {"decoder heads", set_u32("decoder.n_kv_heads", 3), "n_heads (4) not divisible by n_kv_heads (3)"},
      {"projector act", [](TinyModel& t) { t.str(TinyModel::vk("projector.hidden_act"), "silu"); },
       "unsupported projector hidden_act \"silu\""},
      {"inv_freq size", [](TinyModel& t) { t.put("dec.time_embed.inv_freq", GGML_TYPE_F32, {16}); },
       "dec.time_embed.inv_freq"},
      // Looked up as embedding rows, so they must lie inside the vocabulary.
      {"pad past vocab", set_u32("streaming_pad_token_id", 5000), "streaming_pad_token_id (5000) must be below"},
      {"tiny vocab", set_u32("decoder.vocab_size", 32), "vocab_size (32) must exceed the draft filler id 32"},
      // The padding and token arithmetic depend on these.
      {"delay past 30", set_u32("time.default_num_delay_tokens", 31), "default_num_delay_tokens (31) outside"},
      {"audio per token 0", set_u32("projector.audio_length_per_tok", 0), "must be positive"},
      {"hop 0", [](TinyModel& t) { t.u32("stt.frontend.hop_length", 0); }, "must be positive"},
      {"downsample 0",
       [](TinyModel& t) {
         t.u32(TinyModel::vk("projector.downsample_factor"), 0);
         t.u32(TinyModel::vk("projector.input_dim"), 0);
       },
       "downsample_factor (0)"},
      {"vocab mismatch", set_u32("decoder.vocab_size", 300), "!= decoder vocab_size (300)"},
  });
}

TEST(VoxtralRealtimeModel, AcceptsOnlyTheStreamExtension) {
  uint32_t vrst = 0, other = 0;
  std::memcpy(&vrst, "VRST", 4);
  std::memcpy(&other, "WHRN", 4);
  EXPECT_TRUE(vr::accepts_ext_kind(nullptr, TRANSCRIBE_EXT_SLOT_STREAM, vrst));
  EXPECT_FALSE(vr::accepts_ext_kind(nullptr, TRANSCRIBE_EXT_SLOT_RUN, vrst));
  EXPECT_FALSE(vr::accepts_ext_kind(nullptr, TRANSCRIBE_EXT_SLOT_STREAM, other));
}

TEST(VoxtralRealtimeModel, TimeEmbeddingOfDelayZeroIsOnesThenZeros) {
  const std::vector<float> inv{1.0f, 0.5f, 0.25f, 0.125f};
  EXPECT_EQ(vr::time_embedding(inv, 0), (std::vector<float>{1, 1, 1, 1, 0, 0, 0, 0}));
  const std::vector<float> e = vr::time_embedding(inv, 3);
  EXPECT_FLOAT_EQ(e[1], static_cast<float>(std::cos(1.5)));
  EXPECT_FLOAT_EQ(e[5], static_cast<float>(std::sin(1.5)));
}

TEST(VoxtralRealtimeModel, AdaScalesAreComputedOncePerDelayAndFoldTheNorm) {
  testkit::TempDir dir;
  TinyModel tm;
  // With the second ada matrix zero the scale is the plain norm whatever the delay.
  for (int l = 0; l < 2; ++l) tm.fill("dec.blocks." + std::to_string(l) + ".ada.linear_2.weight", 0.0f);
  Loaded l(tm.write(dir / "m.gguf"));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  vr::Session& s = l.s();
  ASSERT_EQ(vr::compute_ada_scales(s, l.m(), 2), TRANSCRIBE_OK);
  ASSERT_EQ(vr::compute_ada_scales(s, l.m(), 2), TRANSCRIBE_OK);
  EXPECT_EQ(s.ada_computations, 1);
  ASSERT_EQ(vr::compute_ada_scales(s, l.m(), 5), TRANSCRIBE_OK);
  EXPECT_EQ(s.ada_computations, 2);
  EXPECT_EQ(s.ada_delay, 5);
  std::vector<float> got(16 * 2), norm(16);
  ggml_backend_tensor_get(s.ada_scale_all, got.data(), 0, got.size() * sizeof(float));
  ggml_backend_tensor_get(l.m().weights.decoder.layers[1].ffn_norm_w, norm.data(), 0, norm.size() * sizeof(float));
  for (size_t j = 0; j < 16; ++j) EXPECT_FLOAT_EQ(got[16 + j], norm[j]);
}

}  // namespace
