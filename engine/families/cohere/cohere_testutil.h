#pragma once
// Test helpers of the cohere_asr family: tiny model files with the real keys and tensor
// names (128 mels, subsampling 8, small widths, a sentencepiece vocabulary holding the
// prompt pieces and an end token, F16 point-wise convolutions, batch norms with
// non-trivial statistics), optionally carrying the weights of the torch reference
// fixture; and an owned model and session over the C interface.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "engine/families/cohere/model.h"
#include "ggml.h"
#include "gguf.h"
#include "tests/testkit/gguf_builder.h"
#include "tests/testkit/testkit.h"
#include "transcribe.h"

namespace cohere_test {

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

inline const nlohmann::json& reference() {
  static const nlohmann::json j = [] {
    std::ifstream in(testkit::fixture("cohere/reference.json"));
    return nlohmann::json::parse(in);
  }();
  return j;
}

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
  ggml_type q_type = GGML_TYPE_F32;
  uint32_t seed = 1;
  // Added to head.bias: a large value makes the decoder write that token every step.
  std::map<int32_t, float> head_boost;
  bool use_reference = false;  // the fixture's weights in place of seeded ones
  std::string omit_tensor;
  std::set<std::string> drop_keys;
  std::function<void(testkit::GgufBuilder&)> keys;  // after the standard keys (same name replaces)

  int rows() const { return embed_rows > 0 ? embed_rows : static_cast<int>(pieces().size()); }
  // The fixture's geometry.
  static Tiny from_reference() {
    const auto& p = reference()["params"];
    Tiny t;
    t.channels = p["channels"];
    t.d = p["d"];
    t.heads = p["enc_heads"];
    t.ff = p["ff"];
    t.kernel = p["kernel"];
    t.enc_layers = p["enc_layers"];
    t.hidden = p["hidden"];
    t.dec_heads = p["dec_heads"];
    t.inner = p["inner"];
    t.dec_layers = p["dec_layers"];
    t.max_seq_len = p["max_seq_len"];
    t.use_reference = true;
    return t;
  }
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
  auto linear = [&](const std::string& n, int64_t in, int64_t o, ggml_type type = GGML_TYPE_F32) {
    add(n + ".weight", {in, o}, type);
    add(n + ".bias", {o});
  };
  auto norm = [&](const std::string& n, int64_t len) {
    add(n + ".weight", {len});
    add(n + ".bias", {len});
  };
  for (const char* conv : {"conv.0", "conv.2", "conv.5"}) {
    add(std::string("enc.pre_encode.") + conv + ".weight", {3, 3, 1, c});
    add(std::string("enc.pre_encode.") + conv + ".bias", {c});
  }
  for (const char* conv : {"conv.3", "conv.6"}) {
    add(std::string("enc.pre_encode.") + conv + ".weight", {1, 1, c, c});
    add(std::string("enc.pre_encode.") + conv + ".bias", {c});
  }
  linear("enc.pre_encode.out", c * 16, d);
  for (int l = 0; l < t.enc_layers; ++l) {
    const std::string p = "enc.blocks." + std::to_string(l) + ".";
    norm(p + "norm_ff1", d);
    linear(p + "ff1.linear1", d, t.ff);
    linear(p + "ff1.linear2", t.ff, d);
    norm(p + "norm_attn", d);
    linear(p + "attn.linear_q", d, d, t.q_type);
    linear(p + "attn.linear_k", d, d);
    linear(p + "attn.linear_v", d, d);
    linear(p + "attn.linear_out", d, d);
    add(p + "attn.linear_pos.weight", {d, d});
    add(p + "attn.pos_bias_u", {d / t.heads, t.heads});
    add(p + "attn.pos_bias_v", {d / t.heads, t.heads});
    norm(p + "norm_conv", d);
    add(p + "conv.pointwise1.weight", {1, d, 2 * d}, t.pw_type);
    add(p + "conv.pointwise1.bias", {2 * d});
    add(p + "conv.depthwise.weight", {t.kernel, 1, d});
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
  add("dec.embed.token.weight", {t.token_width > 0 ? t.token_width : h, t.rows()});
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

// Seeded values: norms and batch-norm scales near 1, variances positive, the rest small.
inline std::vector<float> seeded_values(const TensorSpec& s, uint32_t seed) {
  size_t n = 1;
  for (int64_t e : s.ne) n *= static_cast<size_t>(e);
  std::vector<float> v = testkit::seeded_f32(seed, n);
  const bool unit = (s.name.find("norm") != std::string::npos && s.name.ends_with(".weight")) ||
                    s.name.ends_with("conv.bn.weight");
  for (float& x : v) {
    if (s.name.ends_with("running_var")) {
      x = 0.5f + 0.4f * x;
    } else if (unit) {
      x = 1.0f + 0.1f * x;
    } else {
      x = s.ne.size() > 1 && s.ne[0] > 1 ? x / std::sqrt(static_cast<float>(s.ne[0])) : 0.2f * x;
    }
  }
  return v;
}

inline std::vector<uint8_t> encode(const TensorSpec& s, const std::vector<float>& v) {
  if (s.type == GGML_TYPE_F32) {
    std::vector<uint8_t> b(v.size() * sizeof(float));
    std::memcpy(b.data(), v.data(), b.size());
    return b;
  }
  const int64_t row = s.ne[0], rows = static_cast<int64_t>(v.size()) / row;
  std::vector<uint8_t> b(ggml_row_size(s.type, row) * static_cast<size_t>(rows));
  ggml_quantize_chunk(s.type, v.data(), b.data(), 0, rows, row, nullptr);
  return b;
}

// The values write_gguf stores for a tensor of a seeded model (before any F16 rounding).
inline std::vector<float> file_values(const Tiny& t, const std::string& name) {
  uint32_t seed = t.seed * 1000;
  for (const TensorSpec& s : tensors(t)) {
    ++seed;
    if (s.name == name) return seeded_values(s, seed);
  }
  return {};
}

inline void add_keys(testkit::GgufBuilder& b, const Tiny& t) {
  const auto u32 = GGUF_TYPE_UINT32;
  auto kv = [&](const std::string& k, gguf_type type, double v) {
    if (!t.drop_keys.contains(k)) b.kv(k, type, v);
  };
  auto str = [&](const std::string& k, const std::string& v) {
    if (!t.drop_keys.contains(k)) b.str(k, v);
  };
  b.arch("cohere_asr");
  str("stt.variant", "cohere-test");
  kv("stt.cohere.encoder.n_layers", u32, t.enc_layers);
  kv("stt.cohere.encoder.d_model", u32, t.d);
  kv("stt.cohere.encoder.n_heads", u32, t.heads);
  kv("stt.cohere.encoder.d_ff", u32, t.ff);
  kv("stt.cohere.encoder.conv_kernel", u32, t.kernel);
  kv("stt.cohere.encoder.subsampling_factor", u32, 8);
  kv("stt.cohere.encoder.subsampling_channels", u32, t.channels);
  kv("stt.cohere.encoder.pos_emb_max_len", u32, t.pos_max);
  kv("stt.cohere.encoder.use_bias", GGUF_TYPE_BOOL, 1);
  kv("stt.cohere.decoder.n_layers", u32, t.dec_layers);
  kv("stt.cohere.decoder.hidden_size", u32, t.hidden);
  kv("stt.cohere.decoder.n_heads", u32, t.dec_heads);
  kv("stt.cohere.decoder.inner_size", u32, t.inner);
  kv("stt.cohere.decoder.max_seq_len", u32, t.max_seq_len);
  str("stt.cohere.decoder.activation", t.activation);
  kv("stt.cohere.decoder_start_token_id", u32, 3);
  str("stt.frontend.type", "mel");
  kv("stt.frontend.num_mels", u32, 128);
  kv("stt.frontend.sample_rate", u32, 16000);
  kv("stt.frontend.n_fft", u32, 512);
  kv("stt.frontend.win_length", u32, 400);
  kv("stt.frontend.hop_length", u32, 160);
  str("stt.frontend.window", "hann");
  str("stt.frontend.normalize", "per_feature");
  kv("stt.frontend.dither", GGUF_TYPE_FLOAT32, 1e-5);
  kv("stt.frontend.pre_emphasis", GGUF_TYPE_FLOAT32, 0.97);
  kv("stt.frontend.f_min", GGUF_TYPE_FLOAT32, 0.0);
  kv("stt.frontend.f_max", GGUF_TYPE_FLOAT32, 8000.0);
  str("stt.frontend.pad_mode", "constant");
  str("tokenizer.ggml.model", "unigram");
  b.str_arr("tokenizer.ggml.tokens", pieces());
  kv("tokenizer.ggml.bos_token_id", u32, 3);
  kv("tokenizer.ggml.eos_token_id", u32, kEos);
  if (t.keys) t.keys(b);
}

inline std::filesystem::path write_gguf(const Tiny& t, const std::filesystem::path& path) {
  testkit::GgufBuilder b;
  add_keys(b, t);
  uint32_t seed = t.seed * 1000;
  for (const TensorSpec& s : tensors(t)) {
    ++seed;
    if (s.name == t.omit_tensor) continue;
    std::vector<float> v;
    if (t.use_reference) {
      for (const auto& x : reference()["tensors"][s.name]["data"]) v.push_back(x.get<float>());
    } else {
      v = seeded_values(s, seed);
    }
    if (s.name == "head.bias") {
      for (auto [id, add] : t.head_boost) v.at(static_cast<size_t>(id)) += add;
    }
    b.tensor_bytes(s.name, s.type, s.ne, encode(s, v));
  }
  return b.write(path);
}

// An owned model and session over the C interface.
struct Loaded {
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
  transcribe_status status = TRANSCRIBE_OK;
  Loaded() = default;
  explicit Loaded(const std::filesystem::path& path, int32_t n_ctx = 0, int32_t kv_type = 0) {
    status = transcribe_model_load_file(path.c_str(), nullptr, &model);
    if (status != TRANSCRIBE_OK) return;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 2;
    sp.kv_type = kv_type;
    sp.n_ctx = n_ctx;
    status = transcribe_session_init(model, &sp, &session);
  }
  ~Loaded() {
    transcribe_session_free(session);
    transcribe_model_free(model);
  }
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;
  const transcribe::cohere::CohereModel& m() const {
    return *static_cast<const transcribe::cohere::CohereModel*>(model);
  }
  transcribe::cohere::CohereSession& s() const { return *static_cast<transcribe::cohere::CohereSession*>(session); }
};

}  // namespace cohere_test
