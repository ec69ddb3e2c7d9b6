#pragma once
// Test helpers of the voxtral family: tiny model files with the real keys and tensor
// names (1 s windows of 100 frames, 50 encoder positions, downsample 5, a byte-level
// BPE vocabulary with bos, eos, the four control pieces and the audio placeholder),
// seeded or with a decoder steered along a chain of tokens; and an owned model and
// session over the C interface. Keys and tensors are map entries, so a test can change
// or drop any of them before the file is written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/audio_lm_testutil.h"
#include "engine/core/session_testutil.h"
#include "engine/core/stacked_encoder_testutil.h"
#include "engine/core/unicode.h"
#include "engine/families/voxtral/model.h"
#include "ggml.h"
#include "gguf.h"
#include "tests/testkit/gguf_builder.h"
#include "tests/testkit/testkit.h"
#include "tests/testkit/tiny_gguf.h"
#include "transcribe.h"

namespace transcribe::voxtral_test {

struct Vocab : testutil::ByteVocab {
  using ByteVocab::ByteVocab;
  int32_t bos = -1, eos = -1, inst = -1, begin_audio = -1, inst_end = -1, transcribe = -1, audio = -1;
};

inline const Vocab& vocab() {
  static const Vocab v = [] {
    Vocab r{" Hello", " world"};
    r.bos = r.special("<s>");
    r.eos = r.special("</s>");
    r.inst = r.special("[INST]");
    r.begin_audio = r.special("[BEGIN_AUDIO]");
    r.inst_end = r.special("[/INST]");
    r.transcribe = r.special("[TRANZODEZO]");
    r.audio = r.special("[AUDIO]");
    return r;
  }();
  return v;
}

struct Tiny : testutil::TinyStackedEncoder {
  int positions = 50;  // P: 100 frames per window
  // The decoder, with a head of its own; the encoder's matrices take its matrix type.
  testutil::TinyLm dec{.heads = 4, .kv_heads = 2, .head_dim = 4, .qk_norm = false, .output = true};
  int max_pos = 512;
  ggml_type conv_type = GGML_TYPE_F32;
};

class TinyModel : public testutil::TinyAudioLm<Tiny> {
 public:
  explicit TinyModel(const Tiny& t = {}) : TinyAudioLm(700, t, vocab().pieces.size(), testutil::Steering::head) {
    add_keys();
    add_tensors();
  }

  static std::string vk(const std::string& s) { return "stt.voxtral." + s; }

 private:
  testutil::TinyLm lm() const override { return t_.dec; }

  void add_keys() {
    const Vocab& v = vocab();
    str("general.architecture", "voxtral");
    testutil::put_stacked_encoder_keys(*this, vk(""), t_);
    u32(vk("encoder.max_source_positions"), t_.positions);
    str(vk("encoder.activation"), "gelu");
    testutil::put_lm_keys(*this, vk(""), lm(), static_cast<int64_t>(v.pieces.size()), t_.max_pos, 1e-5, 10000.0);
    str(vk("decoder.hidden_act"), "silu");
    u32(vk("audio_token_id"), v.audio);
    testutil::put_bpe_vocab(*this, v, "qwen2", v.eos, v.bos);
    testutil::put_mel_keys(*this, {.mels = t_.mels, .normalize = "per_feature"});
    u32("stt.frontend.chunk_length", 1);
    u32("stt.frontend.n_samples", 16000);
    u32("stt.frontend.nb_max_frames", 2 * t_.positions);
  }

  void add_tensors() {
    const int64_t d = t_.d, m = t_.mels, P = t_.positions, F = t_.ffn, H = t_.dec.hidden;
    const int64_t V = static_cast<int64_t>(vocab().pieces.size());
    const ggml_type f = GGML_TYPE_F32, mat = t_.dec.matrix_type, conv = t_.conv_type;
    testutil::put_gelu_stem(*this, m, d, conv);
    put("enc.pos_emb.weight", f, {d, P}, 0.2f);
    testutil::put_norm(*this, "enc.ln_post", d);
    for (int l = 0; l < t_.enc_layers; ++l) {
      testutil::put_enc_layer(*this, "enc.blocks." + std::to_string(l) + ".", d, F, mat, false);
    }
    put("proj.linear_1.weight", mat, {d * t_.downsample, H}, 0.2f);
    put("proj.linear_2.weight", mat, {H, H}, 0.3f);
    testutil::put_lm(*this, lm(), V);
  }
};

// " Hello world", then end-of-sequence.
inline void steer_hello_world(TinyModel& m) {
  const Vocab& v = vocab();
  m.steer({{v.transcribe, v.id(" Hello")}, {v.id(" Hello"), v.id(" world")}, {v.id(" world"), v.eos}});
}

// An owned model and session.
using Loaded = testutil::Loaded<voxtral::VoxtralModel, voxtral::VoxtralSession>;

using testutil::audio;

}  // namespace transcribe::voxtral_test
