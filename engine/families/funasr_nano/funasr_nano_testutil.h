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

#include "engine/core/session_testutil.h"
#include "engine/families/funasr_nano/model.h"
#include "ggml.h"
#include "gguf.h"
#include "tests/testkit/tiny_gguf.h"
#include "transcribe.h"

namespace funasr_nano_test {

using transcribe::testutil::byte_chars;
using transcribe::testutil::byte_level;

// Bytes at their own ids, every prefix of the words (so merges build them), then the
// special pieces.
struct Vocab {
  std::vector<std::string> pieces;
  std::vector<std::string> merges;
  int32_t eos = -1, im_start = -1, im_end = -1;
  int32_t id(const std::string& raw) const {
    const std::string p = byte_level(raw);
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (pieces[i] == p) return static_cast<int32_t>(i);
    }
    return -1;
  }
};

inline const Vocab& vocab() {
  static const Vocab v = [] {
    Vocab r;
    r.pieces = byte_chars();
    for (const std::string w : {"system", "user", "assistant", "Hello", " world"}) {
      std::string acc(1, w[0]);
      for (size_t i = 1; i < w.size(); ++i) {
        r.merges.push_back(byte_level(acc) + " " + byte_level(std::string(1, w[i])));
        acc += w[i];
        r.pieces.push_back(byte_level(acc));
      }
    }
    auto special = [&](const char* p) {
      r.pieces.push_back(p);
      return static_cast<int32_t>(r.pieces.size() - 1);
    };
    r.eos = special("<|endoftext|>");
    r.im_start = special("<|im_start|>");
    r.im_end = special("<|im_end|>");
    return r;
  }();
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
  int hidden = 16;
  int heads = 2;
  int kv_heads = 1;
  int head_dim = 8;
  int dec_layers = 1;
  int intermediate = 8;
  int max_pos = 4096;
  ggml_type matrix_type = GGML_TYPE_F32;
};

class TinyModel : public testkit::TinyGguf {
 public:
  explicit TinyModel(const Tiny& t = {}) : TinyGguf(1300), t_(t) {
    add_keys();
    add_tensors();
  }

  static std::string fk(const std::string& s) { return "stt.funasr_nano." + s; }

  // Steers the decoder along `edges` (token → next token) whatever the audio: the
  // attention adds nothing, and the feed-forward turns the one-hot embedding of each
  // edge's source into that of its target, which the tied head then picks.
  void steer(const std::vector<std::pair<int32_t, int32_t>>& edges) {
    const size_t H = static_cast<size_t>(t_.hidden), I = static_cast<size_t>(t_.intermediate);
    const size_t V = vocab().pieces.size();
    std::map<int32_t, size_t> dim;
    for (const auto& [a, b] : edges) {
      for (int32_t t : {a, b}) dim.emplace(t, dim.size());
    }
    EXPECT_LE(dim.size(), H);
    EXPECT_LE(edges.size(), I);
    const float alpha = 10.0f;
    const float beta = 1.0f / (alpha * static_cast<float>(H));
    std::vector<float> emb(H * V, 0.0f), gate(H * I, 0.0f), up(H * I, 0.0f), down(I * H, 0.0f);
    for (const auto& [t, k] : dim) emb[static_cast<size_t>(t) * H + k] = 1.0f;
    for (size_t e = 0; e < edges.size(); ++e) {
      const size_t from = dim[edges[e].first], to = dim[edges[e].second];
      gate[e * H + from] = alpha;
      up[e * H + from] = 1.0f;
      down[to * I + e] += beta;
      down[from * I + e] -= beta;
    }
    tensors["dec.token_embd.weight"].values = emb;
    for (int l = 0; l < t_.dec_layers; ++l) {
      const std::string b = "dec.layers." + std::to_string(l) + ".";
      tensors[b + "ffn.gate.weight"].values = gate;
      tensors[b + "ffn.up.weight"].values = up;
      tensors[b + "ffn.down.weight"].values = down;
      fill(b + "attn.o.weight", 0.0f);
      fill(b + "norm_attn.weight", 1.0f);
      fill(b + "norm_ffn.weight", 1.0f);
      if (l > 0) fill(b + "ffn.down.weight", 0.0f);
    }
    fill("dec.output_norm.weight", 1.0f);
  }

  const Tiny& tiny() const { return t_; }

 private:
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
    u32(fk("adaptor.llm_dim"), t_.hidden);
    u32(fk("adaptor.pre_ffn_dim"), t_.pre_ffn);
    u32(fk("adaptor.block_ffn_dim"), t_.block_ffn);
    u32(fk("adaptor.n_heads"), 2);
    u32(fk("adaptor.d_head"), t_.hidden / 2);
    f32(fk("adaptor.layer_norm_eps"), 1e-5);
    str(fk("adaptor.activation"), "relu");
    u32(fk("adaptor.downsample_rate"), 1);
    u32(fk("decoder.n_layers"), t_.dec_layers);
    u32(fk("decoder.hidden_size"), t_.hidden);
    u32(fk("decoder.intermediate_size"), t_.intermediate);
    u32(fk("decoder.n_heads"), t_.heads);
    u32(fk("decoder.n_kv_heads"), t_.kv_heads);
    u32(fk("decoder.head_dim"), t_.head_dim);
    u32(fk("decoder.vocab_size"), static_cast<double>(v.pieces.size()));
    u32(fk("decoder.max_position_embeddings"), t_.max_pos);
    f32(fk("decoder.rms_norm_eps"), 1e-6);
    f32(fk("decoder.rope_theta"), 1000000.0);
    str(fk("decoder.activation"), "silu");
    str("tokenizer.ggml.model", "gpt2");
    str("tokenizer.ggml.pre", "qwen2");
    str_arr("tokenizer.ggml.tokens", v.pieces);
    str_arr("tokenizer.ggml.merges", v.merges);
    u32("tokenizer.ggml.eos_token_id", v.eos);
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
    const ggml_type f32 = GGML_TYPE_F32, mat = t_.matrix_type;
    put(p + ".norm_attn.weight", f32, {in}, 0.1f, 1.0f);
    put(p + ".norm_attn.bias", f32, {in}, 0.1f);
    put(p + ".attn.qkv.weight", mat, {in, 3 * d});
    put(p + ".attn.qkv.bias", f32, {3 * d}, 0.1f);
    put(p + ".attn.out.weight", mat, {d, d});
    put(p + ".attn.out.bias", f32, {d}, 0.1f);
    put(p + ".attn.fsmn.weight", f32, {t_.kernel, 1, d});
    put(p + ".norm_ffn.weight", f32, {d}, 0.1f, 1.0f);
    put(p + ".norm_ffn.bias", f32, {d}, 0.1f);
    put(p + ".ffn.fc1.weight", mat, {d, F});
    put(p + ".ffn.fc1.bias", f32, {F}, 0.1f);
    put(p + ".ffn.fc2.weight", mat, {F, d});
    put(p + ".ffn.fc2.bias", f32, {d}, 0.1f);
  }

  void add_tensors() {
    const int64_t d = t_.d, H = t_.hidden, I = t_.intermediate, hd = t_.head_dim, G = t_.block_ffn;
    const int64_t V = static_cast<int64_t>(vocab().pieces.size());
    const ggml_type f32 = GGML_TYPE_F32, mat = t_.matrix_type;
    enc_block("enc.encoders0.0", int64_t{t_.mels} * t_.lfr_m);
    for (int i = 0; i + 1 < t_.n_blocks; ++i) enc_block("enc.encoders." + std::to_string(i), d);
    put("enc.after_norm.weight", f32, {d}, 0.1f, 1.0f);
    put("enc.after_norm.bias", f32, {d}, 0.1f);
    for (int i = 0; i < t_.tp_blocks; ++i) enc_block("enc.tp_encoders." + std::to_string(i), d);
    put("enc.tp_norm.weight", f32, {d}, 0.1f, 1.0f);
    put("enc.tp_norm.bias", f32, {d}, 0.1f);
    put("adaptor.linear1.weight", mat, {d, t_.pre_ffn});
    put("adaptor.linear1.bias", f32, {t_.pre_ffn}, 0.1f);
    put("adaptor.linear2.weight", mat, {t_.pre_ffn, H});
    put("adaptor.linear2.bias", f32, {H}, 0.1f);
    for (int i = 0; i < t_.adaptor_blocks; ++i) {
      const std::string b = "adaptor.blocks." + std::to_string(i) + ".";
      for (const char* n : {"norm_attn", "norm_ffn"}) {
        put(b + n + ".weight", f32, {H}, 0.1f, 1.0f);
        put(b + n + ".bias", f32, {H}, 0.1f);
      }
      for (const char* n : {"attn.q", "attn.k", "attn.v", "attn.out"}) {
        put(b + n + ".weight", mat, {H, H});
        put(b + n + ".bias", f32, {H}, 0.1f);
      }
      put(b + "ffn.fc1.weight", mat, {H, G});
      put(b + "ffn.fc1.bias", f32, {G}, 0.1f);
      put(b + "ffn.fc2.weight", mat, {G, H});
      put(b + "ffn.fc2.bias", f32, {H}, 0.1f);
    }
    put("dec.token_embd.weight", mat, {H, V}, 1.0f);
    for (int l = 0; l < t_.dec_layers; ++l) {
      const std::string b = "dec.layers." + std::to_string(l) + ".";
      put(b + "norm_attn.weight", f32, {H}, 0.1f, 1.0f);
      put(b + "norm_ffn.weight", f32, {H}, 0.1f, 1.0f);
      put(b + "attn.q.weight", mat, {H, hd * t_.heads}, 0.5f);
      put(b + "attn.k.weight", mat, {H, hd * t_.kv_heads}, 0.5f);
      put(b + "attn.v.weight", mat, {H, hd * t_.kv_heads}, 0.5f);
      put(b + "attn.o.weight", mat, {hd * t_.heads, H}, 0.5f);
      put(b + "attn.q_norm.weight", f32, {hd}, 0.1f, 1.0f);
      put(b + "attn.k_norm.weight", f32, {hd}, 0.1f, 1.0f);
      put(b + "ffn.gate.weight", mat, {H, I});
      put(b + "ffn.up.weight", mat, {H, I});
      put(b + "ffn.down.weight", mat, {I, H});
    }
    put("dec.output_norm.weight", f32, {H}, 0.1f, 1.0f);
  }

  Tiny t_;
};

// The answer "Hello world", then end-of-stream, after the prompt's final newline.
inline void steer_hello_world(TinyModel& m) {
  const Vocab& v = vocab();
  m.steer({{v.id("\n"), v.id("Hello")}, {v.id("Hello"), v.id(" world")}, {v.id(" world"), v.eos}});
}

using Loaded = transcribe::testutil::Loaded<transcribe::funasr_nano::FunAsrNanoModel,
                                            transcribe::funasr_nano::FunAsrNanoSession>;

inline std::vector<float> audio(size_t n, uint32_t seed = 3) { return transcribe::testutil::two_tones(n, seed); }

}  // namespace funasr_nano_test
