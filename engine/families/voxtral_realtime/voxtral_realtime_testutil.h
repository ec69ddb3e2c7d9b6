#pragma once
// Test helpers of the voxtral_realtime family: tiny model files with the real keys and
// tensor names (a byte-level vocabulary of a few hundred pieces whose pad id 32 and
// eos are control tokens; 640 samples per audio token, so each token is 4 mel frames,
// 2 encoder frames and, with downsample 2, one audio embedding), seeded or with a
// decoder steered along a chain of tokens; and an owned model and session.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/audio_lm_testutil.h"
#include "engine/core/session_testutil.h"
#include "engine/core/stacked_encoder_testutil.h"
#include "engine/families/voxtral_realtime/model.h"
#include "ggml.h"
#include "tests/testkit/tiny_gguf.h"
#include "transcribe.h"

namespace transcribe::voxtral_realtime_test {

struct Vocab : testutil::ByteVocab {
  using ByteVocab::ByteVocab;
  std::vector<double> types;
  int32_t bos = -1, eos = -1, pad = 32;
};

// Bytes at their own ids (so id 32, the pad, is the space byte, which no text here
// needs on its own), every prefix of the two words, then bos and eos.
inline const Vocab& vocab() {
  static const Vocab v = [] {
    Vocab r{" Hello", " world"};
    r.bos = r.special("<s>");
    r.eos = r.special("</s>");
    r.types.assign(r.pieces.size(), 1.0);
    for (int32_t c : {r.pad, r.bos, r.eos}) r.types[static_cast<size_t>(c)] = 3.0;
    return r;
  }();
  return v;
}

struct Tiny : testutil::TinyStackedEncoder {
  Tiny() : TinyStackedEncoder{.enc_layers = 2, .downsample = 2} {}
  int window = 8;
  int per_tok = 4;  // hop lengths per audio token
  // The decoder, tied to the embedding; the encoder's matrices take its matrix type.
  testutil::TinyLm dec{.heads = 4, .kv_heads = 2, .head_dim = 4, .layers = 2, .qk_norm = false};
  int ada = 8;
  int max_pos = 4096;
  int delay = 2;
  int dec_window = 64;
};

class TinyModel : public testutil::TinyAudioLm<Tiny> {
 public:
  explicit TinyModel(const Tiny& t = {}) : TinyAudioLm(900, t, vocab().pieces.size()) {
    add_keys();
    add_tensors();
  }

  static std::string vk(const std::string& s) { return "stt.voxtral_realtime." + s; }

  // Steers the decoder along `edges` (token → next token) whatever the audio, through
  // the feed-forward as the other audio-LM families are steered: with the projector's
  // output and the time conditioning zeroed, every position's stream is its token's
  // one-hot embedding and the feed-forward norms are plain.
  void steer(const std::vector<std::pair<int32_t, int32_t>>& edges) {
    TinyAudioLm::steer(edges);
    fill("proj.linear_2.weight", 0.0f);
    for (int l = 0; l < t_.dec.layers; ++l) fill("dec.blocks." + std::to_string(l) + ".ada.linear_2.weight", 0.0f);
  }

 private:
  testutil::TinyLm lm() const override { return t_.dec; }

  void add_keys() {
    const Vocab& v = vocab();
    str("general.architecture", "voxtral_realtime");
    testutil::put_stacked_encoder_keys(*this, vk(""), t_);
    u32(vk("encoder.n_kv_heads"), t_.enc_heads);
    u32(vk("encoder.max_position_embeddings"), 8192);
    u32(vk("encoder.sliding_window"), t_.window);
    f32(vk("encoder.rope_theta"), 10000.0);
    f32(vk("encoder.rms_norm_eps"), 1e-5);
    str(vk("encoder.hidden_act"), "silu");
    u32(vk("projector.audio_length_per_tok"), t_.per_tok);
    testutil::put_lm_keys(*this, vk(""), lm(), static_cast<int64_t>(v.pieces.size()), t_.max_pos, 1e-5, 10000.0);
    str(vk("decoder.hidden_act"), "silu");
    u32(vk("decoder.sliding_window"), t_.dec_window);
    u32(vk("time.default_num_delay_tokens"), t_.delay);
    f32(vk("time.embed_theta"), 10000.0);
    u32(vk("time.embed_dim"), t_.dec.hidden);
    u32(vk("time.ada_hidden"), t_.ada);
    testutil::put_bpe_vocab(*this, v, "qwen2", v.eos, v.bos);
    i32_arr("tokenizer.ggml.token_type", v.types);
    testutil::put_mel_keys(*this, {.mels = t_.mels, .normalize = "global"});
    f32("stt.frontend.global_log_mel_max", 1.5);
  }

  void add_tensors() {
    const int64_t d = t_.d, m = t_.mels, F = t_.ffn, H = t_.dec.hidden, A = t_.ada;
    const int64_t V = static_cast<int64_t>(vocab().pieces.size());
    const ggml_type f = GGML_TYPE_F32, mat = t_.dec.matrix_type;
    testutil::put_gelu_stem(*this, m, d, f);
    put("enc.final_norm.weight", f, {d}, 0.1f, 1.0f);
    for (int l = 0; l < t_.enc_layers; ++l) {
      const std::string b = "enc.blocks." + std::to_string(l) + ".";
      put(b + "norm_attn.weight", f, {d}, 0.1f, 1.0f);
      put(b + "norm_ffn.weight", f, {d}, 0.1f, 1.0f);
      for (const char* n : {"attn.q", "attn.k", "attn.v", "attn.out"}) put(b + n + ".weight", mat, {d, d});
      for (const char* n : {"attn.q", "attn.v", "attn.out"}) put(b + n + ".bias", f, {d}, 0.1f);
      put(b + "ffn.gate.weight", mat, {d, F});
      put(b + "ffn.up.weight", mat, {d, F});
      put(b + "ffn.down.weight", mat, {F, d});
      put(b + "ffn.down.bias", f, {d}, 0.1f);
    }
    put("proj.linear_1.weight", mat, {d * t_.downsample, H}, 0.3f);
    put("proj.linear_2.weight", mat, {H, H}, 0.3f);
    testutil::put_lm(*this, lm(), V);
    for (int l = 0; l < t_.dec.layers; ++l) {
      const std::string b = "dec.blocks." + std::to_string(l) + ".";
      put(b + "ada.linear_1.weight", mat, {H, A});
      put(b + "ada.linear_2.weight", mat, {A, H});
    }
    std::vector<float> inv(static_cast<size_t>(H / 2));
    for (size_t j = 0; j < inv.size(); ++j) inv[j] = 1.0f / static_cast<float>(1 << j);
    put("dec.time_embed.inv_freq", f, {H / 2});
    tensors["dec.time_embed.inv_freq"].values = inv;
  }
};

// " Hello", " world", then end-of-sequence, after the prompt's pads.
inline void steer_hello_world(TinyModel& m) {
  const Vocab& v = vocab();
  m.steer({{v.pad, v.id(" Hello")}, {v.id(" Hello"), v.id(" world")}, {v.id(" world"), v.eos}});
}

using Loaded = testutil::Loaded<voxtral_realtime::Model, voxtral_realtime::Session>;

using testutil::audio;

}  // namespace transcribe::voxtral_realtime_test
