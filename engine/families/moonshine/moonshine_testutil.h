#pragma once
// Test helpers of the moonshine family: tiny model files with the real keys and tensor
// names (random, steered or reference weights), and an owned model and session.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "engine/core/blocks_testutil.h"
#include "engine/core/scratch_file_testutil.h"
#include "engine/core/seq2seq.h"
#include "engine/core/session_testutil.h"
#include "engine/families/moonshine/graphs.h"
#include "engine/families/moonshine/model.h"
#include "ggml.h"
#include "gguf.h"
#include "tests/testkit/gguf_builder.h"
#include "tests/testkit/testkit.h"
#include "transcribe.h"

namespace transcribe::moonshine_test {

// `got` computes `want`'s floats bit for bit at each of these thread counts.
inline void expect_same_bits(transcribe::blocks_test::HostGraph& g, ggml_tensor* want, ggml_tensor* got,
                             std::initializer_list<int> thread_counts, const std::string& what) {
  const std::vector<float> reference = g.compute(want, 1);
  for (const int threads : thread_counts) {
    const std::vector<float> ours = g.compute(got, threads);
    ASSERT_EQ(ours.size(), reference.size()) << what;
    EXPECT_EQ(std::memcmp(ours.data(), reference.data(), ours.size() * sizeof(float)), 0)
        << what << " at " << threads << " threads";
  }
}

// Hyper-parameters of a tiny model file.
struct Tiny {
  int d = 16;
  int enc_heads = 2;
  int dec_heads = 2;
  int enc_layers = 2;
  int dec_layers = 2;
  int enc_ffn = 32;
  int dec_ffn = 24;
  int vocab = 24;
  int max_pos = 16;
  int start = 1;
  int eos = 2;
  std::vector<double> channels{16, 20, 16};
  std::vector<double> kernels{10, 3, 3};
  std::vector<double> strides{5, 2, 2};
  gguf_type stem_array_type = GGUF_TYPE_UINT32;
  int pad_multiple = 0;  // 0: key absent
  float partial_rotary_factor = 0.9f;
  ggml_type conv_type = GGML_TYPE_F32;
  ggml_type linear_type = GGML_TYPE_F32;
  uint32_t seed = 1;
  std::string omit_tensor;  // a tensor of the table left out of the file
  // Runs after the standard keys, to add keys or replace them (a key written again
  // replaces the earlier value and type).
  std::function<void(testkit::GgufBuilder&)> keys;
};

inline std::vector<std::string> pieces(int vocab) {
  static const char* const words[] = {"\xE2\x96\x81" "Hello", "\xE2\x96\x81" "world", "!", "\xE2\x96\x81" "again",
                                      "\xE2\x96\x81" "and", "ed", "\xE2\x96\x81" "the", "s"};
  std::vector<std::string> p{"<unk>", "<s>", "</s>"};
  for (int i = 3; i < vocab; ++i) {
    p.push_back(i - 3 < 8 ? words[i - 3] : "\xE2\x96\x81" "w" + std::to_string(i));
  }
  return p;
}

// Ids of the first pieces of both families' tiny vocabularies, which steered decoders
// walk chains of: 1 start, 2 end-of-stream, 3 "▁Hello", 4 "▁world", 5 "!", 6 "▁again".
namespace tokens {
inline constexpr int kStart = 1, kEos = 2, kHello = 3, kWorld = 4, kBang = 5, kAgain = 6;
// The chains the steered tests walk: "Hello world!" to the end, and "Hello world"
// over and over until a cap stops it.
inline const std::map<int, int> kSentence = {{kStart, kHello}, {kHello, kWorld}, {kWorld, kBang}, {kBang, kEos}};
inline const std::map<int, int> kCycle = {{kStart, kHello}, {kHello, kWorld}, {kWorld, kHello}};
}  // namespace tokens
using namespace tokens;

inline void add_keys(testkit::GgufBuilder& b, const Tiny& t, const std::vector<std::string>& vocab_pieces) {
  const auto u32 = GGUF_TYPE_UINT32;
  b.arch("moonshine")
      .kv("stt.moonshine.encoder.n_layers", u32, t.enc_layers)
      .kv("stt.moonshine.encoder.d_model", u32, t.d)
      .kv("stt.moonshine.encoder.n_heads", u32, t.enc_heads)
      .kv("stt.moonshine.encoder.ffn_dim", u32, t.enc_ffn)
      .str("stt.moonshine.encoder.activation", "gelu")
      .kv("stt.moonshine.decoder.n_layers", u32, t.dec_layers)
      .kv("stt.moonshine.decoder.d_model", u32, t.d)
      .kv("stt.moonshine.decoder.n_heads", u32, t.dec_heads)
      .kv("stt.moonshine.decoder.ffn_dim", u32, t.dec_ffn)
      .str("stt.moonshine.decoder.activation", "silu")
      .kv("stt.moonshine.decoder.vocab_size", u32, t.vocab)
      .kv("stt.moonshine.decoder.max_position_embeddings", u32, t.max_pos)
      .kv("stt.moonshine.bos_token_id", u32, t.start)
      .kv("stt.moonshine.eos_token_id", u32, t.eos)
      .kv("stt.moonshine.pad_token_id", u32, 0)
      .kv("stt.moonshine.decoder_start_token_id", u32, t.start)
      .kv("stt.moonshine.partial_rotary_factor", GGUF_TYPE_FLOAT32, t.partial_rotary_factor)
      .arr("stt.moonshine.conv_stem.channels", t.stem_array_type, t.channels)
      .arr("stt.moonshine.conv_stem.kernel_sizes", t.stem_array_type, t.kernels)
      .arr("stt.moonshine.conv_stem.strides", t.stem_array_type, t.strides)
      .str("stt.frontend.type", "raw")
      .kv("stt.frontend.sample_rate", u32, 16000)
      .str("tokenizer.ggml.model", "unigram")
      .str_arr("tokenizer.ggml.tokens", vocab_pieces);
  if (t.pad_multiple > 0) b.kv("stt.moonshine.pad_head_dim_to_multiple_of", u32, t.pad_multiple);
  if (t.keys) t.keys(b);
}

using testutil::Values;

// The tensors both moonshine families store alike, in file order (which fixes the seeds
// they take). Encoder layer l of width d, attention width a and feed-forward width ffn:
inline void put_encoder_block(testutil::SeededTensors& put, int l, int64_t d, int64_t a, int64_t ffn, ggml_type lin) {
  const ggml_type f32 = GGML_TYPE_F32;
  const std::string p = "enc.blocks." + std::to_string(l) + ".";
  put(p + "norm_attn.weight", f32, {d}, 0.1f, 1);
  for (const char* n : {"q", "k", "v"}) put(p + "attn." + n + ".weight", lin, {d, a}, 0.4f, 0);
  put(p + "attn.out.weight", lin, {a, d}, 0.4f, 0);
  put(p + "norm_ffn.weight", f32, {d}, 0.1f, 1);
  put(p + "ffn.fc1.weight", lin, {d, ffn}, 0.4f, 0);
  put(p + "ffn.fc1.bias", f32, {ffn}, 0.1f, 0);
  put(p + "ffn.fc2.weight", lin, {ffn, d}, 0.4f, 0);
  put(p + "ffn.fc2.bias", f32, {d}, 0.1f, 0);
}

// The decoder of width d: token table, final norm, the separate head when asked for,
// then every layer.
inline void put_decoder(testutil::SeededTensors& put, int64_t d, int64_t ffn, int64_t vocab, int layers,
                        bool separate_head, ggml_type lin) {
  const ggml_type f32 = GGML_TYPE_F32;
  put("dec.token_embd.weight", lin, {d, vocab}, 1.0f, 0);
  put("dec.final_norm.weight", f32, {d}, 0.1f, 1);
  if (separate_head) put("dec.lm_head.weight", lin, {d, vocab}, 1.0f, 0);
  for (int l = 0; l < layers; ++l) {
    const std::string p = "dec.blocks." + std::to_string(l) + ".";
    for (const char* n : {"norm_self", "norm_cross", "norm_ffn"}) put(p + n + ".weight", f32, {d}, 0.1f, 1);
    for (const char* a : {"self_attn", "cross_attn"}) {
      for (const char* n : {"q", "k", "v", "out"}) put(p + a + "." + n + ".weight", lin, {d, d}, 0.4f, 0);
    }
    put(p + "ffn.fc1.weight", lin, {d, 2 * ffn}, 0.4f, 0);
    put(p + "ffn.fc1.bias", f32, {2 * ffn}, 0.1f, 0);
    put(p + "ffn.fc2.weight", lin, {ffn, d}, 0.4f, 0);
    put(p + "ffn.fc2.bias", f32, {d}, 0.1f, 0);
  }
}

// Every tensor of the table, filled by `values` (seeded uniform when it returns nothing).
inline void add_tensors(testkit::GgufBuilder& b, const Tiny& t, const Values& values = {}) {
  testutil::SeededTensors put(b, t.seed * 1000, t.omit_tensor, values);
  const int64_t d = t.d;
  const auto ch = t.channels;
  const auto k = t.kernels;
  auto i64 = [](double x) { return static_cast<int64_t>(x); };
  const ggml_type f32 = GGML_TYPE_F32, lin = t.linear_type;
  put("enc.conv.0.weight", t.conv_type, {i64(k[0]), 1, i64(ch[0])}, 0.5f, 0);
  put("enc.conv.1.weight", t.conv_type, {i64(k[1]), i64(ch[0]), i64(ch[1])}, 0.3f, 0);
  put("enc.conv.1.bias", f32, {i64(ch[1])}, 0.1f, 0);
  put("enc.conv.2.weight", t.conv_type, {i64(k[2]), i64(ch[1]), i64(ch[2])}, 0.3f, 0);
  put("enc.conv.2.bias", f32, {i64(ch[2])}, 0.1f, 0);
  put("enc.conv.norm.weight", f32, {d}, 0.1f, 1);
  put("enc.conv.norm.bias", f32, {d}, 0.1f, 0);
  put("enc.final_norm.weight", f32, {d}, 0.1f, 1);
  for (int l = 0; l < t.enc_layers; ++l) put_encoder_block(put, l, d, d, t.enc_ffn, lin);
  put_decoder(put, d, t.dec_ffn, t.vocab, t.dec_layers, false, lin);
}

// A model file of t in the test program's scratch folder.
inline std::string write_model(const Tiny& t, const Values& values = {}) {
  testkit::GgufBuilder b;
  add_keys(b, t, pieces(t.vocab));
  add_tensors(b, t, values);
  return b.write(testutil::scratch_path()).string();
}

// A decoder that ignores the audio and walks a fixed chain of tokens: token t is
// followed by next[t] (start → ... → eos, or a cycle). The token table is 4 × identity,
// attention outputs are zero, and the feed-forward maps one-hot t onto one-hot next[t]
// so strongly that the tied head picks it.
inline Tiny steered_spec(int max_pos) {
  Tiny t;
  t.d = 16;
  t.vocab = 16;
  t.dec_ffn = 16;
  t.enc_layers = 1;
  t.dec_layers = 1;
  t.max_pos = max_pos;
  return t;
}

// The steered decoder of either family (width d, feed-forward f, vocab tokens); a
// separate head is the same 4 × identity as the token table.
inline Values steered_decoder(int d_model, int ffn, int vocab, std::map<int, int> next) {
  return [d_model, ffn, vocab, next](const std::string& name, size_t n) -> std::vector<float> {
    if (name.rfind("dec.", 0) != 0) return {};
    const size_t d = static_cast<size_t>(d_model), f = static_cast<size_t>(ffn);
    std::vector<float> v(n, 0.0f);
    auto ends = [&](const char* s) { return name.size() >= std::strlen(s) && name.ends_with(s); };
    if (name == "dec.token_embd.weight" || name == "dec.lm_head.weight") {
      for (size_t i = 0; i < static_cast<size_t>(vocab) && i < d; ++i) v[i * d + i] = 4.0f;
    } else if (ends("norm_self.weight") || ends("norm_cross.weight") || ends("norm_ffn.weight") ||
               name == "dec.final_norm.weight") {
      std::fill(v.begin(), v.end(), 1.0f);
    } else if (ends("ffn.fc1.weight")) {
      for (size_t i = 0; i < f && i < d; ++i) v[i * d + i] = 1.0f;  // value half: identity; gate half: 0
    } else if (ends("ffn.fc1.bias")) {
      for (size_t i = f; i < 2 * f; ++i) v[i] = 10.0f;  // SiLU(10) ≈ 10 for every gate
    } else if (ends("ffn.fc2.weight")) {
      for (auto [from, to] : next) v[static_cast<size_t>(to) * f + static_cast<size_t>(from)] = 1.0f;
    } else if (ends(".q.weight") || ends(".k.weight") || ends(".v.weight")) {
      auto r = testkit::seeded_f32(static_cast<uint32_t>(name.size()), n);
      return r;
    }
    return v;  // attention outputs, biases: zero
  };
}

inline Values steered_values(const Tiny& t, std::map<int, int> next) {
  return steered_decoder(t.d, t.dec_ffn, t.vocab, std::move(next));
}

// A steered model file of steered_spec(max_pos) that walks `next`.
inline std::string write_steered(int max_pos, std::map<int, int> next) {
  const Tiny t = steered_spec(max_pos);
  return write_model(t, steered_values(t, std::move(next)));
}

// An owned model and session.
class Loaded : public testutil::Loaded<moonshine::MoonshineModel, moonshine::MoonshineSession> {
 public:
  explicit Loaded(const std::string& path, int32_t kv_type = 0)
      : testutil::Loaded<moonshine::MoonshineModel, moonshine::MoonshineSession>(path, 0, kv_type) {}
};

// A few tones and a little noise, n samples at 16 kHz.
inline std::vector<float> audio(size_t n, uint32_t seed = 3) {
  return testutil::two_tones(n, seed);
}

// Samples that give `frames` encoder frames with the default stem (kernels 10, 3, 3;
// strides 5, 2, 2).
inline size_t samples_for_frames(int frames) {
  const int t2 = (frames - 1) * 2 + 3;
  const int t1 = (t2 - 1) * 2 + 3;
  return static_cast<size_t>((t1 - 1) * 5 + 10);
}

// The decoder's first step (the start token at position 0) over the cross cache of t_enc
// frames a run left in the session: its raw logits and the token it picks. Empty, with a
// test failure, when the step cannot be built or computed.
struct FirstStep {
  std::vector<float> logits;
  int32_t token = -1;
};
inline FirstStep first_step(moonshine::DecoderSession& s, const moonshine::MoonshineWeights& w,
                            const moonshine::MoonshineHParams& hp, int t_enc, bool flash) {
  namespace ms = transcribe::moonshine;
  FirstStep r;
  if (!ms::ensure_compute_ctx(s, size_t{4} << 20)) {
    ADD_FAILURE() << "compute context";
    return r;
  }
  const ms::DecoderBuild d = ms::build_decoder_graph_kv(s.compute_ctx, w, hp, s.cache, 1, 0, t_enc, true, flash);
  if (d.graph == nullptr || !seq2seq::alloc_graph(s.sched, d.graph)) {
    ADD_FAILURE() << "first-step graph";
    return r;
  }
  const int32_t start = hp.decoder_start_token_id, pos = 0;
  ggml_backend_tensor_set(d.token_ids, &start, 0, sizeof start);
  ggml_backend_tensor_set(d.pos, &pos, 0, sizeof pos);
  if (!seq2seq::compute_graph(s.sched, d.graph)) {
    ADD_FAILURE() << "first-step compute";
    return r;
  }
  r.logits.resize(static_cast<size_t>(d.out->ne[0]));
  ggml_backend_tensor_get(d.out, r.logits.data(), 0, r.logits.size() * sizeof(float));
  ggml_backend_tensor_get(d.argmax, &r.token, 0, sizeof r.token);
  return r;
}

}  // namespace transcribe::moonshine_test
