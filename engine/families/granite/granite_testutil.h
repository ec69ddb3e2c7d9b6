#pragma once
// Test helpers of the granite family: tiny model files with the real keys and tensor
// names (seeded, or with a decoder steered along a chain of tokens), a byte-level BPE
// vocabulary with the five chat pieces and a few whole-word pieces for answers, and an
// owned model and session. Keys and tensors are map entries, so a test can change or
// drop any of them before the file is written.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/audio_lm_testutil.h"
#include "engine/core/session_testutil.h"
#include "engine/families/granite/model.h"
#include "ggml.h"
#include "gguf.h"
#include "tests/testkit/tiny_gguf.h"
#include "transcribe.h"

namespace transcribe::granite_test {

using testutil::byte_level;

struct Vocab : testutil::ByteVocab {
  using ByteVocab::ByteVocab;
  int32_t audio = -1, eot = -1, pad = -1, sor = -1, eor = -1;
};

// Bytes at their own ids, every prefix of the prompt words (so merges build them), the
// answer pieces, then the chat pieces; the end of text is the end of stream.
inline const Vocab& vocab() {
  static const Vocab v = [] {
    Vocab r{"system", "user", "assistant", "USER"};
    for (const char* w : {"hello", " world", " [T:45]", " [T:82]", " there"}) r.pieces.push_back(byte_level(w));
    r.audio = r.special("<|audio|>");
    r.eot = r.special("<|end_of_text|>");
    r.pad = r.special("<|pad|>");
    r.sor = r.special("<|start_of_role|>");
    r.eor = r.special("<|end_of_role|>");
    return r;
  }();
  return v;
}

using testutil::put_linear;
using testutil::put_norm;

// The block-attention conformer encoder both granite families carry, in a tiny file.
struct TinyEncoder {
  int mels = 8;
  int enc_layers = 2;
  int enc_hidden = 16;
  int enc_heads = 2;
  int ctc = 6;
  int ff_mult = 2;
  int kernel = 3;
  int conv_exp = 2;
  int max_pos = 8;
  int context = 4;
};

// The encoder's keys under "<prefix>encoder." and its tensors, seeded, the layers' parts
// named as `names` says (the family's loader's names) and the linears of type mat.
inline void put_encoder(testkit::TinyGguf& g, const std::string& prefix, const TinyEncoder& e,
                        const granite::EncBlockNames& names, ggml_type mat) {
  auto key = [&](const char* tail) { return prefix + "encoder." + tail; };
  g.u32(key("n_layers"), e.enc_layers);
  g.u32(key("hidden"), e.enc_hidden);
  g.u32(key("n_heads"), e.enc_heads);
  g.u32(key("head_dim"), e.enc_hidden / e.enc_heads);
  g.u32(key("input_dim"), 2 * e.mels);
  g.u32(key("output_dim"), e.ctc);
  g.u32(key("feedforward_mult"), e.ff_mult);
  g.u32(key("conv_kernel_size"), e.kernel);
  g.u32(key("conv_expansion"), e.conv_exp);
  g.u32(key("max_pos_emb"), e.max_pos);
  g.u32(key("context_size"), e.context);
  const int64_t H = e.enc_hidden, F = H * e.ff_mult, C = H * e.conv_exp, K = e.kernel, hd = H / e.enc_heads;
  const ggml_type f32t = GGML_TYPE_F32;
  put_linear(g, "enc.input_linear", 2 * e.mels, H, mat);
  put_linear(g, "enc.ctc_proj", H, e.ctc, mat);
  put_linear(g, "enc.ctc_bypass", e.ctc, H, mat);
  for (int l = 0; l < e.enc_layers; ++l) {
    const std::string b = "enc.blocks." + std::to_string(l) + ".";
    auto part = [&](const std::string& name, const char* tail) { return b + name + tail; };
    put_norm(g, b + "norm_ff1", H);
    put_linear(g, b + names("ff1", "up"), H, F, mat);
    put_linear(g, b + names("ff1", "down"), F, H, mat);
    put_norm(g, b + "norm_attn", H);
    g.put(part(names("attn", "q"), ".weight"), mat, {H, H});
    g.put(part(names("attn", "kv"), ".weight"), mat, {H, 2 * H});
    put_linear(g, b + names("attn", "out"), H, H, mat);
    g.put(part(names("attn", "rel_pos_emb"), ".weight"), mat, {hd, 2 * int64_t{e.max_pos} + 1});
    put_norm(g, b + "norm_conv", H);
    g.put(part(names("conv", "pointwise1"), ".weight"), f32t, {1, H, 2 * C});
    g.put(part(names("conv", "pointwise1"), ".bias"), f32t, {2 * C}, 0.1f);
    g.put(part(names("conv", "depthwise"), ".weight"), f32t, {K, 1, C});
    g.put(part(names("conv", "bn"), ".weight"), f32t, {C}, 0.1f, 1.0f);
    g.put(part(names("conv", "bn"), ".bias"), f32t, {C}, 0.1f);
    g.put(part(names("conv", "bn"), ".running_mean"), f32t, {C}, 0.1f);
    g.put(part(names("conv", "bn"), ".running_var"), f32t, {C}, 0.1f, 1.0f);
    g.put(part(names("conv", "pointwise2"), ".weight"), f32t, {1, C, H});
    g.put(part(names("conv", "pointwise2"), ".bias"), f32t, {H}, 0.1f);
    put_norm(g, b + "norm_ff2", H);
    put_linear(g, b + names("ff2", "up"), H, F, mat);
    put_linear(g, b + names("ff2", "down"), F, H, mat);
    put_norm(g, b + "norm_post", H);
  }
}

// A tiny file of either granite family, sized by the family's Tiny, whose `dec` is the
// decoder as put_lm lays it out.
template <class Tiny>
class TinyGraniteModel : public testkit::TinyGguf {
 public:
  const Tiny& tiny() const { return t_; }
  const testutil::TinyLm& lm() const { return t_.dec; }

 protected:
  TinyGraniteModel(uint32_t seed, const Tiny& t) : TinyGguf(seed), t_(t) {}

  Tiny t_;
};

inline const char* kChatTemplate =
    "{% for m in messages %}<|start_of_role|>{{ m.role }}<|end_of_role|>{{ m.content }}<|end_of_text|>\n{% endfor %}";

struct Tiny : TinyEncoder {
  std::vector<int> cat_layers;
  int prj_layers = 1;
  int prj_hidden = 8;
  int prj_inter = 16;
  int prj_heads = 2;
  int window = 6;
  int downsample = 2;
  // A head of its own unless output is false (tied to the embedding).
  testutil::TinyLm dec{.layers = 2, .qk_norm = false, .output = true, .output_scale = 1.0f};
  int max_positions = 4096;
};

class TinyModel : public TinyGraniteModel<Tiny> {
 public:
  explicit TinyModel(const Tiny& t = {}) : TinyGraniteModel(6700, t) {
    add_keys();
    add_tensors();
  }

  static std::string gk(const std::string& s) { return "stt.granite." + s; }

  // Steers the decoder along `edges` (token → next token) whatever the audio, through
  // the feed-forward and the untied head. The residual branch is scaled by the residual
  // multiplier and the embedding by the embedding multiplier: the branch must move
  // em·e_from to em·e_to.
  void steer(const std::vector<std::pair<int32_t, int32_t>>& edges) {
    const float em = 2.0f, rm = 0.5f;
    f32(gk("decoder.embedding_multiplier"), em);
    f32(gk("decoder.residual_multiplier"), rm);
    testutil::steer_ffn(*this, lm(), vocab().pieces.size(), edges, em / rm);
  }

  void chat_form() { str("tokenizer.chat_template", kChatTemplate); }

 private:
  void add_keys() {
    const Vocab& v = vocab();
    str("general.architecture", "granite_speech");
    if (!t_.cat_layers.empty()) {
      i32_arr(gk("encoder.cat_hidden_layers"), std::vector<double>(t_.cat_layers.begin(), t_.cat_layers.end()));
    }
    u32(gk("projector.n_layers"), t_.prj_layers);
    u32(gk("projector.hidden"), t_.prj_hidden);
    u32(gk("projector.intermediate"), t_.prj_inter);
    u32(gk("projector.n_heads"), t_.prj_heads);
    u32(gk("projector.encoder_hidden_size"), t_.enc_hidden * (1 + static_cast<int>(t_.cat_layers.size())));
    u32(gk("projector.cross_attn_frequency"), 1);
    str(gk("projector.hidden_act"), "gelu");
    f32(gk("projector.layer_norm_eps"), 1e-12);
    u32(gk("projector.max_pos_emb"), 2048);
    str(gk("projector.position_embedding_type"), "absolute");
    testutil::put_lm_keys(*this, gk(""), lm(), static_cast<int64_t>(v.pieces.size()), t_.max_positions, 1e-5, 10000.0);
    str(gk("decoder.hidden_act"), "silu");
    if (!t_.dec.output) num(gk("decoder.tie_word_embeddings"), GGUF_TYPE_BOOL, 1);
    f32(gk("decoder.embedding_multiplier"), 3.0);
    f32(gk("decoder.logits_scaling"), 2.0);
    f32(gk("decoder.attention_multiplier"), 0.25);
    f32(gk("decoder.residual_multiplier"), 0.5);
    u32(gk("audio_token_id"), v.audio);
    u32(gk("downsample_rate"), t_.downsample);
    u32(gk("window_size"), t_.window);
    testutil::put_bpe_vocab(*this, v, "granite", v.eot);
    testutil::put_mel_keys(*this, {.mels = t_.mels, .n_fft = 512, .normalize = "per_utterance"});
  }

  void add_tensors() {
    const int64_t H = t_.enc_hidden;
    const int64_t Q = t_.prj_hidden, E = H * (1 + static_cast<int64_t>(t_.cat_layers.size())), I = t_.prj_inter;
    const int64_t D = t_.dec.hidden;
    const int64_t V = static_cast<int64_t>(vocab().pieces.size());
    const ggml_type mat = t_.dec.matrix_type;
    auto norm = [&](const std::string& p, int64_t n) { put_norm(*this, p, n); };
    auto lin = [&](const std::string& p, int64_t in, int64_t out) { put_linear(*this, p, in, out, mat); };
    put_encoder(*this, "stt.granite.", t_, granite::kEncBlockNames, mat);
    put("proj.query", mat, {Q, 3, 1}, 1.0f);
    lin("proj.linear", Q, D);
    norm("proj.qformer.final_norm", Q);
    for (int l = 0; l < t_.prj_layers; ++l) {
      const std::string b = "proj.qformer.blocks." + std::to_string(l) + ".";
      for (const char* n : {"self_attn.q", "self_attn.k", "self_attn.v", "self_attn.out", "cross_attn.q",
                            "cross_attn.out"}) {
        lin(b + n, Q, Q);
      }
      lin(b + "cross_attn.k", E, Q);
      lin(b + "cross_attn.v", E, Q);
      norm(b + "norm_self_attn", Q);
      norm(b + "norm_cross_attn", Q);
      norm(b + "norm_ffn", Q);
      lin(b + "ffn.up", Q, I);
      lin(b + "ffn.down", I, Q);
    }
    testutil::put_lm(*this, lm(), V);
  }
};

inline const std::vector<std::pair<int32_t, int32_t>>& hello_world_edges() {
  static const auto e = [] {
    const Vocab& v = vocab();
    return std::vector<std::pair<int32_t, int32_t>>{
        {v.id(":"), v.id("hello")}, {v.id("hello"), v.id(" world")}, {v.id(" world"), v.eot}};
  }();
  return e;
}

// "hello [T:45] world [T:82]", then end of text, after the plain prompt's final colon.
inline const std::vector<std::pair<int32_t, int32_t>>& tagged_edges() {
  static const auto e = [] {
    const Vocab& v = vocab();
    return std::vector<std::pair<int32_t, int32_t>>{{v.id(":"), v.id("hello")},
                                                    {v.id("hello"), v.id(" [T:45]")},
                                                    {v.id(" [T:45]"), v.id(" world")},
                                                    {v.id(" world"), v.id(" [T:82]")},
                                                    {v.id(" [T:82]"), v.eot}};
  }();
  return e;
}

using Loaded = testutil::Loaded<granite::GraniteModel, granite::GraniteSession>;

using testutil::audio;

}  // namespace transcribe::granite_test
