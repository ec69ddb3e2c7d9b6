#pragma once
// Test helpers of the granite_speech_nar family: tiny model files with the real keys and
// tensor names (seeded, or with a BPE head and language model whose argmaxes are fixed
// by their weights), a byte-level vocabulary with a few whole-word pieces, and an owned
// model and session. Keys and tensors are map entries, so a test can change or drop any
// of them before the file is written.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/audio_lm_testutil.h"
#include "engine/core/session_testutil.h"
#include "engine/families/granite_nar/model.h"
#include "ggml.h"
#include "gguf.h"
#include "tests/testkit/tiny_gguf.h"
#include "transcribe.h"

namespace granite_nar_test {

using transcribe::testutil::byte_chars;
using transcribe::testutil::byte_level;

struct Vocab : transcribe::testutil::ByteVocab {
  using ByteVocab::ByteVocab;
  int32_t eos = -1;
};

inline const Vocab& vocab() {
  static const Vocab v = [] {
    Vocab r;
    for (const char* w : {"hello", " world", "helo"}) r.pieces.push_back(byte_level(w));
    r.eos = r.special("<|end_of_text|>");
    return r;
  }();
  return v;
}

struct Tiny {
  int mels = 8;
  int enc_layers = 2;
  int enc_hidden = 16;
  int enc_heads = 2;
  int ctc = 6;
  int bpe = 0;  // 0: every vocabulary id plus the blank
  int pool = 4;
  int ff_mult = 2;
  int kernel = 3;
  int conv_exp = 2;
  int max_pos = 8;
  int context = 4;
  std::vector<int> layers;  // empty: the key is absent ({-1})
  int prj_layers = 1;
  int prj_hidden = 8;
  int mlp_ratio = 2;
  int prj_heads = 2;
  int block = 6;
  int downsample = 2;
  int dec_layers = 2;
  int heads = 2;
  int kv_heads = 1;
  int head_dim = 8;
  int inter = 8;
  int max_positions = 4096;
  ggml_type matrix_type = GGML_TYPE_F32;
};

class TinyModel : public testkit::TinyGguf {
 public:
  explicit TinyModel(const Tiny& t = {}) : TinyGguf(6800), t_(t) {
    if (t_.bpe == 0) t_.bpe = static_cast<int>(vocab().pieces.size()) + 1;
    add_keys();
    add_tensors();
  }

  static std::string nk(const std::string& s) { return "stt.granite_nar." + s; }
  const Tiny& tiny() const { return t_; }
  int hidden() const { return t_.heads * t_.head_dim; }
  transcribe::testutil::TinyLm lm() const {
    return {.hidden = hidden(), .intermediate = t_.inter, .heads = t_.heads, .kv_heads = t_.kv_heads,
            .head_dim = t_.head_dim, .layers = t_.dec_layers, .qk_norm = false, .matrix_type = t_.matrix_type};
  }
  size_t n_layers_captured() const { return t_.layers.empty() ? 1 : t_.layers.size(); }

  // The BPE head proposes `proposed` in every pool; the language model keeps the slots'
  // end-of-text and turns `proposed` into `answer`: attention adds nothing, and the
  // feed-forward moves the one-hot embedding of `proposed` onto that of `answer`.
  void steer(int32_t proposed, int32_t answer) {
    const size_t H = static_cast<size_t>(hidden()), I = static_cast<size_t>(t_.inter);
    const size_t V = vocab().pieces.size();
    fill("enc.ctc_bpe.weight", 0.0f);
    std::vector<float> bias(static_cast<size_t>(t_.bpe), 0.0f);
    bias[static_cast<size_t>(proposed) + 1] = 10.0f;
    tensors["enc.ctc_bpe.bias"].values = bias;
    const std::map<int32_t, size_t> dim = {{vocab().eos, 0}, {proposed, 1}, {answer, 2}};
    const float alpha = 10.0f, em = 3.0f, rm = 0.5f;
    const float beta = em / (rm * alpha * static_cast<float>(H));
    std::vector<float> emb(H * V, 0.0f), gate(H * I, 0.0f), up(H * I, 0.0f), down(I * H, 0.0f);
    for (const auto& [tok, k] : dim) emb[static_cast<size_t>(tok) * H + k] = 1.0f;
    gate[1] = alpha;  // feature 0 of the first hidden unit reads dimension 1 (proposed)
    up[1] = 1.0f;
    down[2 * I + 0] = beta;
    down[1 * I + 0] = -beta;
    transcribe::testutil::apply_ffn_steer(*this, lm(), emb, gate, up, down);
  }

 private:
  void add_keys() {
    const Vocab& v = vocab();
    str("general.architecture", "granite_speech_nar");
    u32(nk("encoder.n_layers"), t_.enc_layers);
    u32(nk("encoder.hidden"), t_.enc_hidden);
    u32(nk("encoder.n_heads"), t_.enc_heads);
    u32(nk("encoder.head_dim"), t_.enc_hidden / t_.enc_heads);
    u32(nk("encoder.input_dim"), 2 * t_.mels);
    u32(nk("encoder.output_dim"), t_.ctc);
    u32(nk("encoder.bpe_output_dim"), t_.bpe);
    u32(nk("encoder.bpe_pool_window"), t_.pool);
    u32(nk("encoder.bpe_blank_id"), 0);
    u32(nk("encoder.self_cond_layer"), t_.enc_layers / 2);
    u32(nk("encoder.feedforward_mult"), t_.ff_mult);
    u32(nk("encoder.conv_kernel_size"), t_.kernel);
    u32(nk("encoder.conv_expansion"), t_.conv_exp);
    u32(nk("encoder.max_pos_emb"), t_.max_pos);
    u32(nk("encoder.context_size"), t_.context);
    if (!t_.layers.empty()) i32_arr(nk("encoder.layer_indices"), std::vector<double>(t_.layers.begin(), t_.layers.end()));
    u32(nk("projector.n_layers"), t_.prj_layers);
    u32(nk("projector.hidden"), t_.prj_hidden);
    u32(nk("projector.mlp_ratio"), t_.mlp_ratio);
    u32(nk("projector.n_heads"), t_.prj_heads);
    u32(nk("projector.encoder_dim"), t_.enc_hidden);
    u32(nk("projector.num_encoder_layers"), static_cast<double>(n_layers_captured()));
    u32(nk("projector.block_size"), t_.block);
    u32(nk("projector.downsample_rate"), t_.downsample);
    u32(nk("projector.llm_dim"), hidden());
    f32(nk("projector.layernorm_eps"), 1e-6);
    u32(nk("text.n_layers"), t_.dec_layers);
    u32(nk("text.hidden"), hidden());
    u32(nk("text.intermediate"), t_.inter);
    u32(nk("text.n_heads"), t_.heads);
    u32(nk("text.n_kv_heads"), t_.kv_heads);
    u32(nk("text.head_dim"), t_.head_dim);
    str(nk("text.hidden_act"), "silu");
    f32(nk("text.rms_norm_eps"), 1e-5);
    f32(nk("text.rope_theta"), 10000.0);
    u32(nk("text.max_position_embeddings"), t_.max_positions);
    u32(nk("text.vocab_size"), static_cast<double>(v.pieces.size()));
    f32(nk("text.embedding_multiplier"), 3.0);
    f32(nk("text.logits_scaling"), 2.0);
    f32(nk("text.attention_multiplier"), 0.25);
    f32(nk("text.residual_multiplier"), 0.5);
    u32(nk("text.bos_id"), 0);
    u32(nk("text.eos_id"), 5);  // the tokenizer's id wins
    u32(nk("text.pad_id"), 0);
    str("tokenizer.ggml.model", "gpt2");
    str("tokenizer.ggml.pre", "granite");
    str_arr("tokenizer.ggml.tokens", v.pieces);
    u32("tokenizer.ggml.eos_token_id", v.eos);
    transcribe::testutil::put_mel_keys(*this,
                                       {.mels = t_.mels, .n_fft = 512, .normalize = "per_utterance", .band = false});
  }

  void add_tensors() {
    const int64_t H = t_.enc_hidden, F = H * t_.ff_mult, E = H * t_.conv_exp, K = t_.kernel, hd_enc = H / t_.enc_heads;
    const int64_t P = t_.prj_hidden, Pm = P * t_.mlp_ratio, L = static_cast<int64_t>(n_layers_captured());
    const int64_t D = hidden(), I = t_.inter, hd = t_.head_dim, V = static_cast<int64_t>(vocab().pieces.size());
    const ggml_type f32t = GGML_TYPE_F32, mat = t_.matrix_type;
    auto norm = [&](const std::string& p, int64_t n) {
      put(p + ".weight", f32t, {n}, 0.1f, 1.0f);
      put(p + ".bias", f32t, {n}, 0.1f);
    };
    auto lin = [&](const std::string& p, int64_t in, int64_t out) {
      put(p + ".weight", mat, {in, out});
      put(p + ".bias", f32t, {out}, 0.1f);
    };
    lin("enc.input_linear", 2 * t_.mels, H);
    lin("enc.ctc_proj", H, t_.ctc);
    lin("enc.ctc_bypass", t_.ctc, H);
    lin("enc.ctc_bpe", H, t_.bpe);
    for (int l = 0; l < t_.enc_layers; ++l) {
      const std::string b = "enc.blocks." + std::to_string(l) + ".";
      for (const char* n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_post"}) norm(b + n, H);
      lin(b + "ff1_up", H, F);
      lin(b + "ff1_down", F, H);
      lin(b + "ff2_up", H, F);
      lin(b + "ff2_down", F, H);
      put(b + "attn_q.weight", mat, {H, H});
      put(b + "attn_kv.weight", mat, {H, 2 * H});
      lin(b + "attn_out", H, H);
      put(b + "attn_rel_pos_emb.weight", mat, {hd_enc, 2 * int64_t{t_.max_pos} + 1});
      put(b + "conv_pointwise1.weight", f32t, {1, H, 2 * E});
      put(b + "conv_pointwise1.bias", f32t, {2 * E}, 0.1f);
      put(b + "conv_depthwise.weight", f32t, {K, 1, E});
      put(b + "conv_bn.weight", f32t, {E}, 0.1f, 1.0f);
      put(b + "conv_bn.bias", f32t, {E}, 0.1f);
      put(b + "conv_bn.running_mean", f32t, {E}, 0.1f);
      put(b + "conv_bn.running_var", f32t, {E}, 0.1f, 1.0f);
      put(b + "conv_pointwise2.weight", f32t, {1, E, H});
      put(b + "conv_pointwise2.bias", f32t, {H}, 0.1f);
    }
    lin("prj.layer_projector", H * L, P);
    norm("prj.out_norm", P);
    lin("prj.out_linear", P, D);
    put("prj.query", f32t, {P, t_.block / t_.downsample, 1}, 0.5f);
    put("prj.window_positions", f32t, {P, t_.block, 1}, 0.5f);
    for (int64_t i = 0; i < L; ++i) norm("prj.layer_norms." + std::to_string(i), H);
    for (int l = 0; l < t_.prj_layers; ++l) {
      const std::string b = "prj.blocks." + std::to_string(l) + ".";
      norm(b + "norm_attn", P);
      norm(b + "norm_ffn", P);
      for (const char* n : {"cross_attn_q", "cross_attn_k", "cross_attn_v", "cross_attn_o"}) lin(b + n, P, P);
      lin(b + "ffn_fc1", P, Pm);
      lin(b + "ffn_fc2", Pm, P);
    }
    transcribe::testutil::put_lm(*this, lm(), V);
  }

  Tiny t_;
};

using Loaded =
    transcribe::testutil::Loaded<transcribe::granite_nar::GraniteNarModel, transcribe::granite_nar::GraniteNarSession>;

inline std::vector<float> audio(size_t n, uint32_t seed = 3) { return transcribe::testutil::two_tones(n, seed); }

}  // namespace granite_nar_test
