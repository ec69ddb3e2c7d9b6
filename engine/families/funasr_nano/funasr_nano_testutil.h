#pragma once
// Test helpers of the funasr_nano family: tiny model files with the real keys and tensor
// names (seeded, or with a decoder steered to a known answer), and an owned model and
// session. Keys and tensors are map entries, so a test can change or drop any of them
// before the file is written.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/audio_lm_testutil.h"
#include "engine/core/session_testutil.h"
#include "engine/families/funasr_nano/model.h"
#include "ggml.h"
#include "gguf.h"
#include "tests/testkit/tiny_gguf.h"
#include "transcribe.h"

namespace transcribe::funasr_nano_test {

using Vocab = testutil::ChatVocab;
using testutil::put_linear;
using testutil::put_norm;

inline const Vocab& vocab() {
  static const Vocab v{"system", "user", "assistant", "Hello", " world"};
  return v;
}

struct Tiny {
  int mels = 8;
  int lfr_m = 7;
  int lfr_n = 6;
  int d = 16;  // encoder width
  int enc_heads = 2;
  int enc_ff = 16;
  int kernel = 3;
  int n_blocks = 3;
  int tp_blocks = 1;
  int adaptor_blocks = 1;
  int pre_ffn = 16;
  int block_ffn = 16;
  testutil::TinyLm dec{.prefix = "dec.layers."};
  int max_pos = 4096;
};

class TinyModel : public testutil::TinyAudioLm<Tiny> {
 public:
  explicit TinyModel(const Tiny& t = {}) : TinyAudioLm(1300, t, vocab().pieces.size()) {
    add_keys();
    add_tensors();
  }

  static std::string fk(const std::string& s) { return "stt.funasr_nano." + s; }

 private:
  testutil::TinyLm lm() const override { return t_.dec; }

  void add_keys() {
    const Vocab& v = vocab();
    str("general.architecture", "funasr_nano");
    u32(fk("encoder.n_blocks"), t_.n_blocks);
    u32(fk("encoder.tp_blocks"), t_.tp_blocks);
    u32(fk("encoder.d_model"), t_.d);
    u32(fk("encoder.d_input"), t_.mels * t_.lfr_m);
    u32(fk("encoder.n_heads"), t_.enc_heads);
    u32(fk("encoder.d_ff"), t_.enc_ff);
    u32(fk("encoder.kernel_size"), t_.kernel);
    u32(fk("encoder.sanm_shift"), 0);
    str(fk("encoder.attention_type"), "sanm");
    u32(fk("adaptor.n_blocks"), t_.adaptor_blocks);
    u32(fk("adaptor.encoder_dim"), t_.d);
    u32(fk("adaptor.llm_dim"), t_.dec.hidden);
    u32(fk("adaptor.pre_ffn_dim"), t_.pre_ffn);
    u32(fk("adaptor.block_ffn_dim"), t_.block_ffn);
    u32(fk("adaptor.n_heads"), 2);
    u32(fk("adaptor.d_head"), t_.dec.hidden / 2);
    f32(fk("adaptor.layer_norm_eps"), 1e-5);
    str(fk("adaptor.activation"), "relu");
    u32(fk("adaptor.downsample_rate"), 1);
    testutil::put_lm_keys(*this, fk(""), lm(), static_cast<int64_t>(v.pieces.size()), t_.max_pos, 1e-6, 1000000.0);
    str(fk("decoder.activation"), "silu");
    testutil::put_bpe_vocab(*this, v, "qwen2", v.eos);
    str("stt.frontend.type", "kaldi_fbank_lfr");
    u32("stt.frontend.num_mels", t_.mels);
    u32("stt.frontend.sample_rate", 16000);
    u32("stt.frontend.n_fft", 512);
    u32("stt.frontend.win_length", 400);
    u32("stt.frontend.hop_length", 160);
    str("stt.frontend.window", "hamming");
    str("stt.frontend.normalize", "none");
    str("stt.frontend.fbank_style", "kaldi_htk");
    f32("stt.frontend.dither", 0.0);
    u32("stt.frontend.lfr_m", t_.lfr_m);
    u32("stt.frontend.lfr_n", t_.lfr_n);
  }

  void enc_block(const std::string& p, int64_t in) {
    const int64_t d = t_.d, F = t_.enc_ff;
    const ggml_type mat = t_.dec.matrix_type;
    put_norm(*this, p + ".norm_attn", in);
    put_linear(*this, p + ".attn.qkv", in, 3 * d, mat);
    put_linear(*this, p + ".attn.out", d, d, mat);
    put(p + ".attn.fsmn.weight", GGML_TYPE_F32, {t_.kernel, 1, d});
    put_norm(*this, p + ".norm_ffn", d);
    put_linear(*this, p + ".ffn.fc1", d, F, mat);
    put_linear(*this, p + ".ffn.fc2", F, d, mat);
  }

  void add_tensors() {
    const int64_t d = t_.d, H = t_.dec.hidden, G = t_.block_ffn;
    const int64_t V = static_cast<int64_t>(vocab().pieces.size());
    const ggml_type mat = t_.dec.matrix_type;
    enc_block("enc.encoders0.0", int64_t{t_.mels} * t_.lfr_m);
    for (int i = 0; i + 1 < t_.n_blocks; ++i) enc_block("enc.encoders." + std::to_string(i), d);
    put_norm(*this, "enc.after_norm", d);
    for (int i = 0; i < t_.tp_blocks; ++i) enc_block("enc.tp_encoders." + std::to_string(i), d);
    put_norm(*this, "enc.tp_norm", d);
    put_linear(*this, "adaptor.linear1", d, t_.pre_ffn, mat);
    put_linear(*this, "adaptor.linear2", t_.pre_ffn, H, mat);
    for (int i = 0; i < t_.adaptor_blocks; ++i) {
      testutil::put_enc_layer(*this, "adaptor.blocks." + std::to_string(i) + ".", H, G, mat);
    }
    testutil::put_lm(*this, lm(), V);
  }
};

// The answer "Hello world", then end-of-stream, after the prompt's final newline.
inline void steer_hello_world(TinyModel& m) {
  const Vocab& v = vocab();
  m.steer({{v.id("\n"), v.id("Hello")}, {v.id("Hello"), v.id(" world")}, {v.id(" world"), v.eos}});
}

using Loaded = testutil::Loaded<funasr_nano::FunAsrNanoModel, funasr_nano::FunAsrNanoSession>;

using testutil::audio;

}  // namespace transcribe::funasr_nano_test
