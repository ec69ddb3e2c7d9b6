#pragma once
// Test helpers of the canary_qwen family: tiny model files with the real keys and
// tensor names (seeded, or with a decoder steered to a known reply), and an owned model
// and session. Keys and tensors are map entries, so a test can change or drop any of
// them before the file is written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/session_testutil.h"
#include "engine/core/unicode.h"
#include "engine/families/canary_qwen/model.h"
#include "ggml.h"
#include "gguf.h"
#include "tests/testkit/gguf_builder.h"
#include "tests/testkit/testkit.h"
#include "tests/testkit/tiny_gguf.h"
#include "transcribe.h"

namespace canary_qwen_test {

using transcribe::testutil::byte_chars;
using transcribe::testutil::byte_level;

// Bytes at their own ids, then every prefix of the words (so merges build them),
// then the special pieces.
struct Vocab {
  std::vector<std::string> pieces;
  std::vector<std::string> merges;
  int32_t eos = -1, im_start = -1, im_end = -1, audio = -1;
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
    for (const std::string w : {"user", "Transcribe", " the", " following", "assistant", "hello", " world"}) {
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
    r.audio = special("<|audio|>");
    return r;
  }();
  return v;
}

struct Tiny {
  int d = 8;  // encoder width
  int enc_heads = 2;
  int enc_layers = 1;
  int ff = 16;
  int channels = 2;
  int hidden = 16;
  int heads = 4;
  int kv_heads = 2;
  int dec_layers = 1;
  int intermediate = 8;
  int max_pos = 4096;
  ggml_type linear_type = GGML_TYPE_BF16;
  ggml_type conv_type = GGML_TYPE_F16;
};

using testkit::TensorSpec;

class TinyModel : public testkit::TinyGguf {
 public:
  explicit TinyModel(const Tiny& t = {}) : TinyGguf(500), t_(t) {
    add_keys();
    add_tensors();
  }

  static std::string ck(const std::string& s) { return "stt.canary_qwen." + s; }

  // Steers the decoder along `edges` (token → next token) whatever the audio: the
  // attention adds nothing, and the feed-forward turns the one-hot embedding of each
  // edge's source into that of its target, which the tied head then picks. Needs one
  // hidden dimension per distinct token and one intermediate unit per edge.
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
      const std::string b = "dec.blocks." + std::to_string(l) + ".";
      tensors[b + "ffn.gate.weight"].values = gate;
      tensors[b + "ffn.up.weight"].values = up;
      tensors[b + "ffn.down.weight"].values = down;
      fill(b + "attn.o.weight", 0.0f);
      fill(b + "norm_attn.weight", 1.0f);
      fill(b + "norm_ffn.weight", 1.0f);
      // Later layers pass the target through unchanged.
      if (l > 0) {
        fill(b + "ffn.down.weight", 0.0f);
      }
    }
    fill("dec.output_norm.weight", 1.0f);
  }

  const Tiny& tiny() const { return t_; }

 private:
  void add_keys() {
    const Vocab& v = vocab();
    str("general.architecture", "canary_qwen");
    u32(ck("encoder.n_layers"), t_.enc_layers);
    u32(ck("encoder.d_model"), t_.d);
    u32(ck("encoder.n_heads"), t_.enc_heads);
    u32(ck("encoder.d_ff"), t_.ff);
    u32(ck("encoder.conv_kernel"), 3);
    u32(ck("encoder.subsampling_factor"), 8);
    u32(ck("encoder.subsampling_channels"), t_.channels);
    u32(ck("encoder.pos_emb_max_len"), 5000);
    u32(ck("perception.output_dim"), t_.hidden);
    num(ck("perception.audio_locator_id"), GGUF_TYPE_INT32, v.audio);
    u32(ck("decoder.n_layers"), t_.dec_layers);
    u32(ck("decoder.hidden_size"), t_.hidden);
    u32(ck("decoder.intermediate_size"), t_.intermediate);
    u32(ck("decoder.n_heads"), t_.heads);
    u32(ck("decoder.n_kv_heads"), t_.kv_heads);
    u32(ck("decoder.head_dim"), t_.hidden / t_.heads);
    u32(ck("decoder.max_position_embeddings"), t_.max_pos);
    u32(ck("decoder.vocab_size"), static_cast<double>(v.pieces.size()));
    num(ck("decoder.rms_norm_eps"), GGUF_TYPE_FLOAT32, 1e-6);
    num(ck("decoder.rope_theta"), GGUF_TYPE_FLOAT32, 10000.0);
    str("tokenizer.ggml.model", "gpt2");
    str("tokenizer.ggml.pre", "qwen2");
    str_arr("tokenizer.ggml.tokens", v.pieces);
    str_arr("tokenizer.ggml.merges", v.merges);
    u32("tokenizer.ggml.eos_token_id", v.eos);
    u32("stt.frontend.sample_rate", 16000);
    u32("stt.frontend.num_mels", 128);
    u32("stt.frontend.n_fft", 512);
    u32("stt.frontend.win_length", 400);
    u32("stt.frontend.hop_length", 160);
    num("stt.frontend.pre_emphasis", GGUF_TYPE_FLOAT32, 0.97);
    num("stt.frontend.f_min", GGUF_TYPE_FLOAT32, 0.0);
    num("stt.frontend.f_max", GGUF_TYPE_FLOAT32, 8000.0);
    str("stt.frontend.pad_mode", "constant");
    str("stt.frontend.normalize", "per_feature");
  }

  void add_tensors() {
    const int64_t C = t_.channels, D = t_.d, F = t_.ff, Hh = t_.enc_heads, Hd = t_.hidden, I = t_.intermediate;
    const int64_t kv = int64_t{t_.kv_heads} * (t_.hidden / t_.heads);
    const int64_t V = static_cast<int64_t>(vocab().pieces.size());
    const ggml_type f32 = GGML_TYPE_F32, lin = t_.linear_type, conv = t_.conv_type;
    const std::string pre = "enc.pre_encode.";
    for (const char* i : {"0", "2", "5"}) {
      put(pre + "conv." + i + ".weight", conv, {3, 3, 1, C}, 0.5f);
      put(pre + "conv." + i + ".bias", f32, {C}, 0.1f);
    }
    for (const char* i : {"3", "6"}) {
      put(pre + "conv." + i + ".weight", conv, {1, 1, C, C}, 0.5f);
      put(pre + "conv." + i + ".bias", f32, {C}, 0.1f);
    }
    put(pre + "out.weight", lin, {C * 16, D});
    put(pre + "out.bias", f32, {D}, 0.1f);
    for (int l = 0; l < t_.enc_layers; ++l) {
      const std::string b = "enc.blocks." + std::to_string(l) + ".";
      for (const char* n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out", "conv.bn"}) {
        put(b + n + ".weight", f32, {D}, 0.1f, 1.0f);
        put(b + n + ".bias", f32, {D}, 0.1f);
      }
      auto linear = [&](const std::string& n, int64_t in, int64_t out) {
        put(b + n + ".weight", lin, {in, out});
        put(b + n + ".bias", f32, {out}, 0.1f);
      };
      linear("ff1.linear1", D, F);
      linear("ff1.linear2", F, D);
      linear("ff2.linear1", D, F);
      linear("ff2.linear2", F, D);
      for (const char* n : {"attn.linear_q", "attn.linear_k", "attn.linear_v", "attn.linear_out"}) linear(n, D, D);
      put(b + "attn.linear_pos.weight", lin, {D, D});
      put(b + "attn.pos_bias_u", f32, {D / Hh, Hh}, 0.2f);
      put(b + "attn.pos_bias_v", f32, {D / Hh, Hh}, 0.2f);
      put(b + "conv.pointwise1.weight", conv, {1, D, 2 * D});
      put(b + "conv.pointwise1.bias", f32, {2 * D}, 0.1f);
      put(b + "conv.depthwise.weight", conv, {3, 1, D});
      put(b + "conv.depthwise.bias", f32, {D}, 0.1f);
      put(b + "conv.pointwise2.weight", conv, {1, D, D});
      put(b + "conv.pointwise2.bias", f32, {D}, 0.1f);
      put(b + "conv.bn.running_mean", f32, {D}, 0.2f);
      put(b + "conv.bn.running_var", f32, {D}, 0.2f, 1.0f);
    }
    put("enc.proj.weight", lin, {D, Hd});
    put("enc.proj.bias", f32, {Hd}, 0.1f);
    put("dec.token_embd.weight", lin, {Hd, V}, 1.0f);
    for (int l = 0; l < t_.dec_layers; ++l) {
      const std::string b = "dec.blocks." + std::to_string(l) + ".";
      put(b + "norm_attn.weight", f32, {Hd}, 0.1f, 1.0f);
      put(b + "norm_ffn.weight", f32, {Hd}, 0.1f, 1.0f);
      put(b + "attn.q.weight", lin, {Hd, Hd}, 0.5f);
      put(b + "attn.k.weight", lin, {Hd, kv}, 0.5f);
      put(b + "attn.v.weight", lin, {Hd, kv}, 0.5f);
      put(b + "attn.o.weight", lin, {Hd, Hd}, 0.5f);
      put(b + "attn.q_norm.weight", f32, {Hd / t_.heads}, 0.1f, 1.0f);
      put(b + "attn.k_norm.weight", f32, {Hd / t_.heads}, 0.1f, 1.0f);
      put(b + "ffn.gate.weight", lin, {Hd, I});
      put(b + "ffn.up.weight", lin, {Hd, I});
      put(b + "ffn.down.weight", lin, {I, Hd});
    }
    put("dec.output_norm.weight", f32, {Hd}, 0.1f, 1.0f);
  }

  Tiny t_;
};

// The reply "hello world", then end-of-sequence.
inline void steer_hello_world(TinyModel& m) {
  const Vocab& v = vocab();
  m.steer({{v.id("\n"), v.id("hello")}, {v.id("hello"), v.id(" world")}, {v.id(" world"), v.eos}});
}

// An owned model and session.
using Loaded =
    transcribe::testutil::Loaded<transcribe::canary_qwen::CanaryQwenModel, transcribe::canary_qwen::CanaryQwenSession>;

inline std::vector<float> audio(size_t n, uint32_t seed = 3) {
  return transcribe::testutil::two_tones(n, seed);
}

}  // namespace canary_qwen_test
