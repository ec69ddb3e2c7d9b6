#pragma once
// The tiny cohere_asr model files of the tests (and, at other sizes, the benchmark's): the
// real keys and tensor names in table order, with a sentencepiece vocabulary holding the
// prompt pieces and an end token. No values here: the tests seed them or take them from
// the torch reference, the benchmark makes its own.
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/core/kept_keys_testutil.h"
#include "ggml.h"
#include "gguf.h"

namespace testkit {
class GgufBuilder;
}

namespace transcribe::cohere_test {

// The vocabulary of tools/reference/cohere_reference.py, id for id.
inline const std::vector<std::string>& pieces() {
  static const std::vector<std::string> p = [] {
    const std::string mark = "\xE2\x96\x81";  // the word-boundary mark
    std::vector<std::string> v{"<unk>",    "<|endoftext|>", "<|startofcontext|>", "<|startoftranscript|>",
                               "<|emo:undefined|>", "<|en|>", "<|de|>", "<|pnc|>", "<|noitn|>", "<|notimestamp|>",
                               "<|nodiarize|>", mark};
    for (const char* w : {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "and", "a"}) v.push_back(mark + w);
    for (const char* w : {"s", "ed", "ing"}) v.push_back(w);
    for (const char* w : {"cat", "sat", "on", "mat", "hello", "world", "again"}) v.push_back(mark + w);
    return v;
  }();
  return p;
}
inline constexpr int32_t kEos = 1;
inline constexpr int32_t kThe = 12;
inline constexpr int32_t kFox = 15;

struct Tiny {
  int channels = 2;
  int d = 16;
  int heads = 2;
  int ff = 32;
  int kernel = 5;
  int enc_layers = 2;
  int hidden = 24;
  int dec_heads = 3;
  int inner = 48;
  int dec_layers = 2;
  int max_seq_len = 24;
  int pos_max = 5000;
  int embed_rows = 0;      // 0: one row per piece
  int head_bias_len = 0;   // 0: one value per row of the token table
  int token_width = 0;     // 0: the decoder width
  std::string activation = "relu";
  ggml_type pw_type = GGML_TYPE_F16;
  ggml_type matrix_type = GGML_TYPE_F32;  // every linear layer's weight and the token table
  ggml_type conv_type = GGML_TYPE_F32;    // stem and depth-wise kernels
  std::vector<std::string> vocab;         // empty: pieces()
  uint32_t seed = 1;
  // Added to head.bias: a large value makes the decoder write that token every step.
  std::map<int32_t, float> head_boost;
  std::string omit_tensor;
  std::set<std::string> drop_keys;
  std::function<void(testkit::GgufBuilder&)> keys;  // after the standard keys (same name replaces)
  bool use_reference = false;  // the fixture's weights in place of seeded ones

  const std::vector<std::string>& pieces_used() const { return vocab.empty() ? pieces() : vocab; }
  int rows() const { return embed_rows > 0 ? embed_rows : static_cast<int>(pieces_used().size()); }
};

struct TensorSpec {
  std::string name;
  std::vector<int64_t> ne;
  ggml_type type;
};

// Every tensor of the model, in table order.
inline std::vector<TensorSpec> tensors(const Tiny& t) {
  std::vector<TensorSpec> out;
  const int64_t c = t.channels, d = t.d, h = t.hidden;
  auto add = [&](const std::string& n, std::vector<int64_t> ne, ggml_type type = GGML_TYPE_F32) {
    out.push_back({n, std::move(ne), type});
  };
  auto linear = [&](const std::string& n, int64_t in, int64_t o) {
    add(n + ".weight", {in, o}, t.matrix_type);
    add(n + ".bias", {o});
  };
  auto norm = [&](const std::string& n, int64_t len) {
    add(n + ".weight", {len});
    add(n + ".bias", {len});
  };
  for (const char* conv : {"conv.0", "conv.2", "conv.5"}) {
    add(std::string("enc.pre_encode.") + conv + ".weight", {3, 3, 1, c}, t.conv_type);
    add(std::string("enc.pre_encode.") + conv + ".bias", {c});
  }
  for (const char* conv : {"conv.3", "conv.6"}) {
    add(std::string("enc.pre_encode.") + conv + ".weight", {1, 1, c, c}, t.conv_type);
    add(std::string("enc.pre_encode.") + conv + ".bias", {c});
  }
  linear("enc.pre_encode.out", c * 16, d);
  for (int l = 0; l < t.enc_layers; ++l) {
    const std::string p = "enc.blocks." + std::to_string(l) + ".";
    norm(p + "norm_ff1", d);
    linear(p + "ff1.linear1", d, t.ff);
    linear(p + "ff1.linear2", t.ff, d);
    norm(p + "norm_attn", d);
    linear(p + "attn.linear_q", d, d);
    linear(p + "attn.linear_k", d, d);
    linear(p + "attn.linear_v", d, d);
    linear(p + "attn.linear_out", d, d);
    add(p + "attn.linear_pos.weight", {d, d}, t.matrix_type);
    add(p + "attn.pos_bias_u", {d / t.heads, t.heads});
    add(p + "attn.pos_bias_v", {d / t.heads, t.heads});
    norm(p + "norm_conv", d);
    add(p + "conv.pointwise1.weight", {1, d, 2 * d}, t.pw_type);
    add(p + "conv.pointwise1.bias", {2 * d});
    add(p + "conv.depthwise.weight", {t.kernel, 1, d}, t.conv_type);
    add(p + "conv.depthwise.bias", {d});
    add(p + "conv.pointwise2.weight", {1, d, d}, t.pw_type);
    add(p + "conv.pointwise2.bias", {d});
    norm(p + "conv.bn", d);
    add(p + "conv.bn.running_mean", {d});
    add(p + "conv.bn.running_var", {d});
    norm(p + "norm_ff2", d);
    linear(p + "ff2.linear1", d, t.ff);
    linear(p + "ff2.linear2", t.ff, d);
    norm(p + "norm_out", d);
  }
  linear("enc_dec_proj", d, h);
  add("dec.embed.token.weight", {t.token_width > 0 ? t.token_width : h, t.rows()}, t.matrix_type);
  add("dec.embed.pos_enc", {h, t.max_seq_len});
  norm("dec.embed.norm", h);
  for (int l = 0; l < t.dec_layers; ++l) {
    const std::string p = "dec.blocks." + std::to_string(l) + ".";
    norm(p + "norm_self", h);
    for (const char* a : {"q", "k", "v", "out"}) linear(p + "self_attn." + a, h, h);
    norm(p + "norm_cross", h);
    for (const char* a : {"q", "k", "v", "out"}) linear(p + "cross_attn." + a, h, h);
    norm(p + "norm_ff", h);
    linear(p + "ff.dense_in", h, t.inner);
    linear(p + "ff.dense_out", t.inner, h);
  }
  norm("dec.final_norm", h);
  add("head.bias", {t.head_bias_len > 0 ? t.head_bias_len : t.rows()});
  return out;
}

// Works on anything with the builder's arch / str / kv / str_arr calls.
template <class Builder>
void add_keys(Builder& b, const Tiny& t) {
  const auto u32 = GGUF_TYPE_UINT32;
  const testutil::KeptKeys keys{b, t.drop_keys};
  b.arch("cohere_asr");
  keys.str("stt.variant", "cohere-test");
  keys.kv("stt.cohere.encoder.n_layers", u32, t.enc_layers);
  keys.kv("stt.cohere.encoder.d_model", u32, t.d);
  keys.kv("stt.cohere.encoder.n_heads", u32, t.heads);
  keys.kv("stt.cohere.encoder.d_ff", u32, t.ff);
  keys.kv("stt.cohere.encoder.conv_kernel", u32, t.kernel);
  keys.kv("stt.cohere.encoder.subsampling_factor", u32, 8);
  keys.kv("stt.cohere.encoder.subsampling_channels", u32, t.channels);
  keys.kv("stt.cohere.encoder.pos_emb_max_len", u32, t.pos_max);
  keys.kv("stt.cohere.encoder.use_bias", GGUF_TYPE_BOOL, 1);
  keys.kv("stt.cohere.decoder.n_layers", u32, t.dec_layers);
  keys.kv("stt.cohere.decoder.hidden_size", u32, t.hidden);
  keys.kv("stt.cohere.decoder.n_heads", u32, t.dec_heads);
  keys.kv("stt.cohere.decoder.inner_size", u32, t.inner);
  keys.kv("stt.cohere.decoder.max_seq_len", u32, t.max_seq_len);
  keys.str("stt.cohere.decoder.activation", t.activation);
  keys.kv("stt.cohere.decoder_start_token_id", u32, 3);
  keys.str("stt.frontend.type", "mel");
  keys.kv("stt.frontend.num_mels", u32, 128);
  keys.kv("stt.frontend.sample_rate", u32, 16000);
  keys.kv("stt.frontend.n_fft", u32, 512);
  keys.kv("stt.frontend.win_length", u32, 400);
  keys.kv("stt.frontend.hop_length", u32, 160);
  keys.str("stt.frontend.window", "hann");
  keys.str("stt.frontend.normalize", "per_feature");
  keys.kv("stt.frontend.dither", GGUF_TYPE_FLOAT32, 1e-5);
  keys.kv("stt.frontend.pre_emphasis", GGUF_TYPE_FLOAT32, 0.97);
  keys.kv("stt.frontend.f_min", GGUF_TYPE_FLOAT32, 0.0);
  keys.kv("stt.frontend.f_max", GGUF_TYPE_FLOAT32, 8000.0);
  keys.str("stt.frontend.pad_mode", "constant");
  keys.str("tokenizer.ggml.model", "unigram");
  b.str_arr("tokenizer.ggml.tokens", t.pieces_used());
  keys.kv("tokenizer.ggml.bos_token_id", u32, 3);
  keys.kv("tokenizer.ggml.eos_token_id", u32, kEos);
}

}  // namespace transcribe::cohere_test
