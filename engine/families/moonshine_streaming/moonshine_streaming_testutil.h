#pragma once
// Test helpers of the moonshine_streaming family: tiny model files with the real keys
// and tensor names (seeded or steered weights), and an owned model and session.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/core/session_testutil.h"
#include "engine/families/moonshine_streaming/model.h"
#include "ggml.h"
#include "gguf.h"
#include "tests/testkit/gguf_builder.h"
#include "tests/testkit/testkit.h"
#include "transcribe.h"

namespace msst_test {

struct Tiny {
  int frame_len = 8;
  int e = 16;  // encoder width
  int enc_heads = 2;
  int enc_head_dim = 8;
  int enc_layers = 2;
  int enc_ffn = 24;
  std::vector<double> windows{3, 2, 2, 2};
  int d = 16;  // decoder width
  int dec_heads = 2;
  int dec_layers = 1;
  int dec_ffn = 16;
  int vocab = 16;
  int max_pos = 64;
  int start = 1;
  int eos = 2;
  bool adapter_proj = false;
  int pad_multiple = 0;
  uint32_t seed = 1;
  std::string omit_tensor;
  std::function<void(testkit::GgufBuilder&)> keys;  // after the standard keys; may replace them
};

inline std::vector<std::string> pieces(int vocab) {
  static const char* const words[] = {"\xE2\x96\x81" "Hello", "\xE2\x96\x81" "world", "!", "\xE2\x96\x81" "again"};
  std::vector<std::string> p{"<unk>", "<s>", "</s>"};
  for (int i = 3; i < vocab; ++i) p.push_back(i - 3 < 4 ? words[i - 3] : "\xE2\x96\x81" "w" + std::to_string(i));
  return p;
}

inline void add_keys(testkit::GgufBuilder& b, const Tiny& t) {
  const auto u32 = GGUF_TYPE_UINT32;
  const std::string p = "stt.moonshine_streaming.";
  b.arch("moonshine_streaming")
      .kv(p + "encoder.n_layers", u32, t.enc_layers)
      .kv(p + "encoder.d_model", u32, t.e)
      .kv(p + "encoder.n_heads", u32, t.enc_heads)
      .kv(p + "encoder.head_dim", u32, t.enc_head_dim)
      .kv(p + "encoder.ffn_dim", u32, t.enc_ffn)
      .str(p + "encoder.activation", "gelu")
      .kv(p + "encoder.frame_ms", GGUF_TYPE_FLOAT32, t.frame_len / 16.0)
      .kv(p + "encoder.frame_len", u32, t.frame_len)
      .arr(p + "encoder.sliding_windows", u32, t.windows)
      .kv(p + "decoder.n_layers", u32, t.dec_layers)
      .kv(p + "decoder.d_model", u32, t.d)
      .kv(p + "decoder.n_heads", u32, t.dec_heads)
      .kv(p + "decoder.head_dim", u32, t.d / t.dec_heads)
      .kv(p + "decoder.ffn_dim", u32, t.dec_ffn)
      .str(p + "decoder.activation", "silu")
      .kv(p + "decoder.vocab_size", u32, t.vocab)
      .kv(p + "decoder.max_position_embeddings", u32, t.max_pos)
      .kv(p + "bos_token_id", u32, t.start)
      .kv(p + "eos_token_id", u32, t.eos)
      .kv(p + "pad_token_id", u32, 0)
      .kv(p + "decoder_start_token_id", u32, t.start)
      .str("stt.frontend.type", "raw")
      .kv("stt.frontend.sample_rate", u32, 16000)
      .str("tokenizer.ggml.model", "unigram")
      .str_arr("tokenizer.ggml.tokens", pieces(t.vocab));
  if (t.adapter_proj) b.kv(p + "adapter_has_proj", GGUF_TYPE_BOOL, 1);
  if (t.pad_multiple > 0) b.kv(p + "pad_head_dim_to_multiple_of", u32, t.pad_multiple);
  if (t.keys) t.keys(b);
}

using Values = std::function<std::vector<float>(const std::string& name, size_t n)>;

inline void add_tensors(testkit::GgufBuilder& b, const Tiny& t, const Values& values = {}) {
  uint32_t seed = t.seed * 1000;
  auto put = [&](const std::string& name, std::vector<int64_t> ne, float scale, float offset) {
    if (name == t.omit_tensor) return;
    size_t n = 1;
    for (int64_t x : ne) n *= static_cast<size_t>(x);
    std::vector<float> v = values ? values(name, n) : std::vector<float>{};
    if (v.empty()) {
      v = testkit::seeded_f32(++seed, n);
      for (float& x : v) x = offset + scale * x;
    }
    b.tensor_f32(name, ne, v);
  };
  const int64_t e = t.e, a = int64_t{t.enc_heads} * t.enc_head_dim, d = t.d;
  put("enc.embedder.comp.log_k", {1}, 0.1f, 0);
  put("enc.embedder.linear.weight", {t.frame_len, e}, 0.4f, 0);
  put("enc.embedder.conv1.weight", {5, e, 2 * e}, 0.3f, 0);
  put("enc.embedder.conv1.bias", {2 * e}, 0.1f, 0);
  put("enc.embedder.conv2.weight", {5, 2 * e, e}, 0.3f, 0);
  put("enc.embedder.conv2.bias", {e}, 0.1f, 0);
  put("enc.final_norm.weight", {e}, 0.1f, 1);
  for (int l = 0; l < t.enc_layers; ++l) {
    const std::string p = "enc.blocks." + std::to_string(l) + ".";
    put(p + "norm_attn.weight", {e}, 0.1f, 1);
    for (const char* n : {"q", "k", "v"}) put(p + "attn." + n + ".weight", {e, a}, 0.4f, 0);
    put(p + "attn.out.weight", {a, e}, 0.4f, 0);
    put(p + "norm_ffn.weight", {e}, 0.1f, 1);
    put(p + "ffn.fc1.weight", {e, t.enc_ffn}, 0.4f, 0);
    put(p + "ffn.fc1.bias", {t.enc_ffn}, 0.1f, 0);
    put(p + "ffn.fc2.weight", {t.enc_ffn, e}, 0.4f, 0);
    put(p + "ffn.fc2.bias", {e}, 0.1f, 0);
  }
  put("adapter.pos_emb.weight", {e, t.max_pos}, 0.2f, 0);
  if (t.adapter_proj) put("adapter.proj.weight", {e, d}, 0.4f, 0);
  put("dec.token_embd.weight", {d, t.vocab}, 1.0f, 0);
  put("dec.final_norm.weight", {d}, 0.1f, 1);
  put("dec.lm_head.weight", {d, t.vocab}, 1.0f, 0);
  for (int l = 0; l < t.dec_layers; ++l) {
    const std::string p = "dec.blocks." + std::to_string(l) + ".";
    for (const char* n : {"norm_self", "norm_cross", "norm_ffn"}) put(p + n + ".weight", {d}, 0.1f, 1);
    for (const char* at : {"self_attn", "cross_attn"}) {
      for (const char* n : {"q", "k", "v", "out"}) put(p + at + "." + n + ".weight", {d, d}, 0.4f, 0);
    }
    put(p + "ffn.fc1.weight", {d, 2 * t.dec_ffn}, 0.4f, 0);
    put(p + "ffn.fc1.bias", {2 * t.dec_ffn}, 0.1f, 0);
    put(p + "ffn.fc2.weight", {t.dec_ffn, d}, 0.4f, 0);
    put(p + "ffn.fc2.bias", {d}, 0.1f, 0);
  }
}

inline std::string write_model(const testkit::TempDir& dir, const std::string& name, const Tiny& t,
                               const Values& values = {}) {
  testkit::GgufBuilder b;
  add_keys(b, t);
  add_tensors(b, t, values);
  return b.write(dir / name).string();
}

// A decoder that ignores the audio and walks a fixed chain: token t is followed by
// next[t]. Token table and head are 4 × identity, attention outputs are zero, and the
// feed-forward maps one-hot t onto one-hot next[t] strongly enough for the head.
inline Values steered_values(const Tiny& t, std::map<int, int> next) {
  return [t, next](const std::string& name, size_t n) -> std::vector<float> {
    if (name.rfind("dec.", 0) != 0) return {};
    const size_t d = static_cast<size_t>(t.d), f = static_cast<size_t>(t.dec_ffn);
    std::vector<float> v(n, 0.0f);
    auto ends = [&](const char* s) { return name.ends_with(s); };
    if (name == "dec.token_embd.weight" || name == "dec.lm_head.weight") {
      for (size_t i = 0; i < static_cast<size_t>(t.vocab) && i < d; ++i) v[i * d + i] = 4.0f;
    } else if (ends("norm_self.weight") || ends("norm_cross.weight") || ends("norm_ffn.weight") ||
               name == "dec.final_norm.weight") {
      std::fill(v.begin(), v.end(), 1.0f);
    } else if (ends("ffn.fc1.weight")) {
      for (size_t i = 0; i < f && i < d; ++i) v[i * d + i] = 1.0f;
    } else if (ends("ffn.fc1.bias")) {
      for (size_t i = f; i < 2 * f; ++i) v[i] = 10.0f;
    } else if (ends("ffn.fc2.weight")) {
      for (auto [from, to] : next) v[static_cast<size_t>(to) * f + static_cast<size_t>(from)] = 1.0f;
    } else if (ends(".q.weight") || ends(".k.weight") || ends(".v.weight")) {
      return testkit::seeded_f32(static_cast<uint32_t>(name.size()), n);
    }
    return v;
  };
}

class Loaded : public transcribe::testutil::Loaded<transcribe::moonshine_streaming::MoonshineStreamingModel,
                                                   transcribe::moonshine_streaming::MoonshineStreamingSession> {
 public:
  explicit Loaded(const std::string& path, int32_t kv_type = 0)
      : transcribe::testutil::Loaded<transcribe::moonshine_streaming::MoonshineStreamingModel,
                                     transcribe::moonshine_streaming::MoonshineStreamingSession>(path, 0, kv_type) {}
};

inline std::vector<float> audio(size_t n, uint32_t seed = 3) {
  return transcribe::testutil::two_tones(n, seed);
}

}  // namespace msst_test
