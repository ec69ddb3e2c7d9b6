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
#include "engine/families/granite/granite_testutil.h"
#include "engine/families/granite_nar/model.h"
#include "ggml.h"
#include "gguf.h"
#include "tests/testkit/tiny_gguf.h"
#include "transcribe.h"

namespace transcribe::granite_nar_test {

using testutil::byte_level;

struct Vocab : testutil::ByteVocab {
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

struct Tiny : granite_test::TinyEncoder {
  int bpe = 0;  // 0: every vocabulary id plus the blank
  int pool = 4;
  std::vector<int> layers;  // empty: the key is absent ({-1})
  int prj_layers = 1;
  int prj_hidden = 8;
  int mlp_ratio = 2;
  int prj_heads = 2;
  int block = 6;
  int downsample = 2;
  testutil::TinyLm dec{.layers = 2, .qk_norm = false};
  int max_positions = 4096;
};

class TinyModel : public granite_test::TinyGraniteModel<Tiny> {
 public:
  explicit TinyModel(const Tiny& t = {}) : TinyGraniteModel(6800, t) {
    if (t_.bpe == 0) t_.bpe = static_cast<int>(vocab().pieces.size()) + 1;
    add_keys();
    add_tensors();
  }

  static std::string nk(const std::string& s) { return "stt.granite_nar." + s; }
  size_t n_layers_captured() const { return t_.layers.empty() ? 1 : t_.layers.size(); }

  // A model without the BPE head: its output size is 0 and its tensors are gone.
  void drop_bpe_head() {
    u32(nk("encoder.bpe_output_dim"), 0);
    tensors.erase("enc.ctc_bpe.weight");
    tensors.erase("enc.ctc_bpe.bias");
  }

  // The BPE head proposes `proposed` in every pool; the language model keeps the slots'
  // end-of-text and turns `proposed` into `answer`: attention adds nothing, and the
  // feed-forward moves the one-hot embedding of `proposed` onto that of `answer`.
  void steer(int32_t proposed, int32_t answer) {
    const size_t H = static_cast<size_t>(t_.dec.hidden), I = static_cast<size_t>(t_.dec.intermediate);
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
    testutil::apply_ffn_steer(*this, lm(), emb, gate, up, down);
  }

 private:
  void add_keys() {
    const Vocab& v = vocab();
    str("general.architecture", "granite_speech_nar");
    u32(nk("encoder.bpe_output_dim"), t_.bpe);
    u32(nk("encoder.bpe_pool_window"), t_.pool);
    u32(nk("encoder.bpe_blank_id"), 0);
    u32(nk("encoder.self_cond_layer"), t_.enc_layers / 2);
    if (!t_.layers.empty()) i32_arr(nk("encoder.layer_indices"), std::vector<double>(t_.layers.begin(), t_.layers.end()));
    u32(nk("projector.n_layers"), t_.prj_layers);
    u32(nk("projector.hidden"), t_.prj_hidden);
    u32(nk("projector.mlp_ratio"), t_.mlp_ratio);
    u32(nk("projector.n_heads"), t_.prj_heads);
    u32(nk("projector.encoder_dim"), t_.enc_hidden);
    u32(nk("projector.num_encoder_layers"), static_cast<double>(n_layers_captured()));
    u32(nk("projector.block_size"), t_.block);
    u32(nk("projector.downsample_rate"), t_.downsample);
    u32(nk("projector.llm_dim"), t_.dec.hidden);
    f32(nk("projector.layernorm_eps"), 1e-6);
    testutil::put_lm_keys(*this, nk(""), lm(), static_cast<int64_t>(v.pieces.size()), t_.max_positions, 1e-5, 10000.0,
                          {.stack = "text.", .hidden = "hidden", .intermediate = "intermediate"});
    str(nk("text.hidden_act"), "silu");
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
    testutil::put_mel_keys(*this, {.mels = t_.mels, .n_fft = 512, .normalize = "per_utterance", .band = false});
  }

  void add_tensors() {
    const int64_t H = t_.enc_hidden;
    const int64_t P = t_.prj_hidden, Pm = P * t_.mlp_ratio, L = static_cast<int64_t>(n_layers_captured());
    const int64_t D = t_.dec.hidden, V = static_cast<int64_t>(vocab().pieces.size());
    const ggml_type f32t = GGML_TYPE_F32, mat = t_.dec.matrix_type;
    auto norm = [&](const std::string& p, int64_t n) { granite_test::put_norm(*this, p, n); };
    auto lin = [&](const std::string& p, int64_t in, int64_t out) { granite_test::put_linear(*this, p, in, out, mat); };
    granite_test::put_encoder(*this, "stt.granite_nar.", t_, granite_nar::kEncBlockNames, mat);
    lin("enc.ctc_bpe", H, t_.bpe);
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
    testutil::put_lm(*this, lm(), V);
  }
};

// The BPE head proposes "helo" and the language model turns it into "hello".
inline void steer_hello(TinyModel& m) {
  m.steer(vocab().id("helo"), vocab().id("hello"));
}

using Loaded = testutil::Loaded<granite_nar::GraniteNarModel, granite_nar::GraniteNarSession>;

using testutil::audio;

}  // namespace transcribe::granite_nar_test
