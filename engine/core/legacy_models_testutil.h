#pragma once
// Random-weight model files in the two public single-file layouts of the "lmgg"
// container, written tensor by tensor with the real shapes, types and names the public
// converters and quantisers give: Whisper ("encoder.blocks.N.attn.query.weight" ...) and
// Parakeet TDT ("encoder.layers.N.self_attn.linear_q.weight" ...). The values come from
// a fixed-seed generator, so a test and the tool that feeds the reference engine write
// byte-identical files. F16 files keep what the converters keep in F32 (biases, norms,
// kernels the loaders want in F32); Q8_0 files quantise every two-dimensional tensor the
// quantisers do.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "ggml.h"

namespace transcribe::testutil {

// ggml's legacy file types: 0 all F32, 1 mostly F16, 7 mostly Q8_0.
enum class LegacyType : int32_t { f32 = 0, f16 = 1, q8_0 = 7 };

// splitmix64: the same stream on every machine and compiler.
class LegacyRng {
 public:
  explicit LegacyRng(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [-1, 1).
  float uniform() { return static_cast<float>(static_cast<double>(next() >> 11) * 0x1.0p-52 - 1.0); }

 private:
  uint64_t s_;
};

class LegacyFileWriter {
 public:
  explicit LegacyFileWriter(const std::filesystem::path& path) : f_(std::fopen(path.c_str(), "wb")) {
    if (f_ == nullptr) throw std::runtime_error("cannot write " + path.string());
  }
  ~LegacyFileWriter() {
    if (f_ != nullptr) std::fclose(f_);
  }
  LegacyFileWriter(const LegacyFileWriter&) = delete;
  LegacyFileWriter& operator=(const LegacyFileWriter&) = delete;

  void raw(const void* p, size_t n) {
    if (n != 0 && std::fwrite(p, 1, n, f_) != n) throw std::runtime_error("short write");
  }
  void i32(int32_t v) { raw(&v, 4); }
  void u32(uint32_t v) { raw(&v, 4); }
  void f32s(const std::vector<float>& v) { raw(v.data(), v.size() * sizeof(float)); }
  void piece(const std::string& s, bool unsigned_len) {
    unsigned_len ? u32(static_cast<uint32_t>(s.size())) : i32(static_cast<int32_t>(s.size()));
    raw(s.data(), s.size());
  }

  // One tensor record; `dims` innermost first (the converters' reversed numpy shape).
  void tensor(const std::string& name, const std::vector<int64_t>& dims, ggml_type type,
              const std::vector<float>& values) {
    i32(static_cast<int32_t>(dims.size()));
    i32(static_cast<int32_t>(name.size()));
    i32(static_cast<int32_t>(type));
    for (int64_t d : dims) i32(static_cast<int32_t>(d));
    raw(name.data(), name.size());
    const int64_t n = static_cast<int64_t>(values.size());
    if (type == GGML_TYPE_F32) {
      f32s(values);
    } else if (type == GGML_TYPE_F16) {
      std::vector<ggml_fp16_t> h(values.size());
      ggml_fp32_to_fp16_row(values.data(), h.data(), n);
      raw(h.data(), h.size() * sizeof(ggml_fp16_t));
    } else {
      const int64_t row = dims.empty() ? n : dims[0];
      std::vector<uint8_t> q(ggml_row_size(type, row) * static_cast<size_t>(n / row));
      ggml_quantize_chunk(type, values.data(), q.data(), 0, n / row, row, nullptr);
      raw(q.data(), q.size());
    }
  }

 private:
  FILE* f_;
};

inline std::vector<float> legacy_random(LegacyRng& rng, size_t n, float scale, float offset = 0.0f) {
  std::vector<float> v(n);
  // Uniform with standard deviation `scale`.
  const float k = scale * std::numbers::sqrt3_v<float>;
  for (float& x : v) x = offset + k * rng.uniform();
  return v;
}

// Triangular filters on the mel scale over n_fft / 2 + 1 bins, rows of one band each.
inline std::vector<float> legacy_mel_filters(int n_mels, int n_fft, int sample_rate = 16000) {
  const int bins = n_fft / 2 + 1;
  auto mel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
  auto hz = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); };
  const double top = mel(sample_rate / 2.0);
  std::vector<float> fb(static_cast<size_t>(n_mels) * bins, 0.0f);
  for (int m = 0; m < n_mels; ++m) {
    const double lo = hz(top * m / (n_mels + 1)), mid = hz(top * (m + 1) / (n_mels + 1)),
                 hi = hz(top * (m + 2) / (n_mels + 1));
    for (int b = 0; b < bins; ++b) {
      const double f = static_cast<double>(b) * sample_rate / n_fft;
      const double w = f < lo || f > hi ? 0.0 : f <= mid ? (f - lo) / (mid - lo) : (hi - f) / (hi - mid);
      fb[static_cast<size_t>(m) * bins + b] = static_cast<float>(2.0 * w / (hi - lo) * 1000.0);
    }
  }
  return fb;
}

// `n` samples at 16 kHz: a rising tone under noise, the audio both engines are given.
inline std::vector<float> legacy_test_audio(int n, uint64_t seed = 7) {
  LegacyRng rng(seed);
  std::vector<float> a(static_cast<size_t>(n));
  double phase = 0.0;
  for (int i = 0; i < n; ++i) {
    phase += 2.0 * std::numbers::pi * (200.0 + 1800.0 * i / n) / 16000.0;
    a[static_cast<size_t>(i)] = static_cast<float>(0.3 * std::sin(phase)) + 0.05f * rng.uniform();
  }
  return a;
}

// ---- Parakeet TDT ----

struct LegacyParakeetShape {
  int32_t layers = 24, d = 1024, heads = 8, kernel = 9, mels = 128, n_fft = 512, window = 400;
  int32_t sub_factor = 8, channels = 256, pred = 640, pred_layers = 2, vocab = 8192;
  std::vector<int32_t> durations{0, 1, 2, 3, 4};
  int32_t max_symbols = 10, n_audio_ctx = 5000;
};

// The 0.6B model's widths, vocabulary and front end with `layers` encoder layers.
inline LegacyParakeetShape parakeet_0_6b_shape(int32_t layers) {
  LegacyParakeetShape s;
  s.layers = layers;
  return s;
}

// The 0.6B model's layout and front end at narrow widths (two layers, 64 wide, a
// 40-piece vocabulary): every name, type rule and header field, every row a whole
// number of Q8_0 blocks, written and loaded in milliseconds.
inline LegacyParakeetShape parakeet_narrow_shape() {
  return {.layers = 2, .d = 64, .heads = 4, .channels = 16, .pred = 32, .vocab = 40};
}

inline void write_legacy_parakeet(const std::filesystem::path& path, const LegacyParakeetShape& s, LegacyType type,
                                  uint64_t seed) {
  LegacyRng rng(seed);
  LegacyFileWriter w(path);
  const ggml_type wt = type == LegacyType::f32 ? GGML_TYPE_F32 : type == LegacyType::f16 ? GGML_TYPE_F16 : GGML_TYPE_Q8_0;
  const int64_t d = s.d, C = s.channels, V = s.vocab, P = s.pred, E = static_cast<int64_t>(s.durations.size());
  w.u32(0x67676d6c);
  for (int32_t v : {s.vocab, s.n_audio_ctx, s.d, s.heads, s.layers, s.mels, static_cast<int32_t>(type), s.n_fft,
                    s.sub_factor, s.channels, s.kernel, s.pred, s.pred_layers, static_cast<int32_t>(E),
                    s.max_symbols}) {
    w.i32(v);
  }
  w.i32(s.mels);
  w.i32(s.n_fft / 2 + 1);
  w.f32s(legacy_mel_filters(s.mels, s.n_fft));
  w.i32(s.window);
  std::vector<float> hann(static_cast<size_t>(s.window));
  for (int i = 0; i < s.window; ++i) hann[i] = 0.5f - 0.5f * std::cos(2.0f * std::numbers::pi_v<float> * i / (s.window - 1));
  w.f32s(hann);
  for (int32_t x : s.durations) w.u32(static_cast<uint32_t>(x));
  w.i32(s.vocab);
  w.piece("<unk>", false);
  for (int32_t i = 1; i < s.vocab; ++i) {
    std::string p;
    for (int32_t n = i; n > 0; n /= 26) p.insert(p.begin(), static_cast<char>('a' + (n - 1) % 26));
    w.piece((i % 3 == 1 ? "\xE2\x96\x81" : "") + p, false);
  }

  const float sc = 0.02f;
  auto matrix = [&](const std::string& name, int64_t in, int64_t out, float scale) {
    w.tensor(name, {in, out}, wt, legacy_random(rng, static_cast<size_t>(in * out), scale));
  };
  auto f32 = [&](const std::string& name, const std::vector<int64_t>& dims, float scale, float offset = 0.0f) {
    int64_t n = 1;
    for (int64_t x : dims) n *= x;
    w.tensor(name, dims, GGML_TYPE_F32, legacy_random(rng, static_cast<size_t>(n), scale, offset));
  };
  const int64_t bins = s.mels / s.sub_factor;
  f32("encoder.pre_encode.conv.0.weight", {3, 3, 1, C}, 0.2f);
  f32("encoder.pre_encode.conv.0.bias", {1, 1, C, 1}, 0.02f);
  for (int k : {2, 5}) {
    f32("encoder.pre_encode.conv." + std::to_string(k) + ".weight", {3, 3, 1, C}, 0.2f);
    f32("encoder.pre_encode.conv." + std::to_string(k) + ".bias", {1, 1, C, 1}, 0.02f);
    f32("encoder.pre_encode.conv." + std::to_string(k + 1) + ".weight", {1, 1, C, C}, 0.06f);
    f32("encoder.pre_encode.conv." + std::to_string(k + 1) + ".bias", {1, 1, C, 1}, 0.02f);
  }
  matrix("encoder.pre_encode.out.weight", bins * C, d, sc);
  f32("encoder.pre_encode.out.bias", {d}, sc);
  auto norm = [&](const std::string& name) {
    f32(name + ".weight", {d}, 0.1f, 1.0f);
    f32(name + ".bias", {d}, 0.1f);
  };
  for (int l = 0; l < s.layers; ++l) {
    const std::string p = "encoder.layers." + std::to_string(l) + ".";
    norm(p + "norm_feed_forward1");
    matrix(p + "feed_forward1.linear1.weight", d, 4 * d, sc);
    matrix(p + "feed_forward1.linear2.weight", 4 * d, d, sc);
    norm(p + "norm_conv");
    matrix(p + "conv.pointwise_conv1.weight", d, 2 * d, sc);
    f32(p + "conv.depthwise_conv.weight", {s.kernel, d}, 0.2f);
    f32(p + "conv.batch_norm.weight", {d}, 0.1f, 1.0f);
    f32(p + "conv.batch_norm.bias", {d}, 0.1f);
    f32(p + "conv.batch_norm.running_mean", {d}, 0.1f);
    f32(p + "conv.batch_norm.running_var", {d}, 0.2f, 1.0f);
    w.tensor(p + "conv.batch_norm.num_batches_tracked", {}, GGML_TYPE_F32, {0.0f});
    matrix(p + "conv.pointwise_conv2.weight", d, d, sc);
    norm(p + "norm_self_att");
    f32(p + "self_attn.pos_bias_u", {d / s.heads, s.heads}, sc);
    f32(p + "self_attn.pos_bias_v", {d / s.heads, s.heads}, sc);
    for (const char* m : {"linear_q", "linear_k", "linear_v", "linear_out", "linear_pos"}) {
      matrix(p + "self_attn." + m + ".weight", d, d, sc);
    }
    norm(p + "norm_feed_forward2");
    matrix(p + "feed_forward2.linear1.weight", d, 4 * d, sc);
    matrix(p + "feed_forward2.linear2.weight", 4 * d, d, sc);
    norm(p + "norm_out");
  }
  // The blank's row (the last) is all zeros, as the training's padding index leaves it.
  std::vector<float> embed = legacy_random(rng, static_cast<size_t>(P * (V + 1)), 0.5f);
  std::fill(embed.end() - P, embed.end(), 0.0f);
  w.tensor("decoder.prediction.embed.weight", {P, V + 1}, wt, embed);
  for (int l = 0; l < s.pred_layers; ++l) {
    const std::string p = "decoder.prediction.dec_rnn.lstm.";
    matrix(p + "weight_ih_l" + std::to_string(l), P, 4 * P, 0.05f);
    matrix(p + "weight_hh_l" + std::to_string(l), P, 4 * P, 0.05f);
    f32(p + "bias_h_l" + std::to_string(l), {4 * P}, 0.1f);
  }
  matrix("joint.pred.weight", P, P, 0.05f);
  f32("joint.pred.bias", {P}, 0.05f);
  matrix("joint.enc.weight", d, P, 0.05f);
  f32("joint.enc.bias", {P}, 0.05f);
  matrix("joint.joint_net.2.weight", P, V + 1 + E, 0.1f);
  f32("joint.joint_net.2.bias", {V + 1 + E}, 0.1f);
}

// ---- Whisper ----

struct LegacyWhisperShape {
  int32_t n_vocab = 51865, n_audio_ctx = 1500, d = 384, heads = 6, enc_layers = 4, n_text_ctx = 448;
  int32_t dec_layers = 4, mels = 80;
};

inline LegacyWhisperShape whisper_tiny_shape() { return {}; }
// large-v3-turbo's widths, vocabulary and mel bins with `enc_layers` encoder layers.
inline LegacyWhisperShape whisper_turbo_shape(int32_t enc_layers) {
  return {51866, 1500, 1280, 20, enc_layers, 448, 4, 128};
}

// The text of piece `i` of the random files' vocabulary: letters and spaces, with the
// pieces decoders look up by text where the real vocabulary has them.
inline std::string legacy_whisper_piece(int32_t i) {
  if (i == 220) return " ";
  if (i == 532) return " -";
  if (i == 705) return " '";
  std::string p;
  for (int32_t n = i + 1; n > 0; n /= 27) p.insert(p.begin(), static_cast<char>(n % 27 == 0 ? ' ' : 'a' + n % 27 - 1));
  return p;
}

inline void write_legacy_whisper(const std::filesystem::path& path, const LegacyWhisperShape& s, LegacyType type,
                                 uint64_t seed) {
  LegacyRng rng(seed);
  LegacyFileWriter w(path);
  const ggml_type half = type == LegacyType::f32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  const ggml_type wt = type == LegacyType::q8_0 ? GGML_TYPE_Q8_0 : half;
  const int64_t d = s.d;
  w.u32(0x67676d6c);
  for (int32_t v : {s.n_vocab, s.n_audio_ctx, s.d, s.heads, s.enc_layers, s.n_text_ctx, s.d, s.heads, s.dec_layers,
                    s.mels, static_cast<int32_t>(type)}) {
    w.i32(v);
  }
  w.i32(s.mels);
  w.i32(201);
  w.f32s(legacy_mel_filters(s.mels, 400));
  // The byte-level pieces of the text tokenizer; the special tokens follow by rule.
  const int32_t pieces = s.n_vocab == 51864 ? 50256 : 50257;
  w.i32(pieces);
  for (int32_t i = 0; i < pieces; ++i) w.piece(legacy_whisper_piece(i), true);
  auto f32 = [&](const std::string& name, const std::vector<int64_t>& dims, float scale, float offset = 0.0f) {
    int64_t n = 1;
    for (int64_t x : dims) n *= x;
    w.tensor(name, dims, GGML_TYPE_F32, legacy_random(rng, static_cast<size_t>(n), scale, offset));
  };
  auto matrix = [&](const std::string& name, int64_t in, int64_t out, float scale) {
    w.tensor(name, {in, out}, wt, legacy_random(rng, static_cast<size_t>(in * out), scale));
  };
  auto norm = [&](const std::string& name) {
    f32(name + ".weight", {d}, 0.1f, 1.0f);
    f32(name + ".bias", {d}, 0.1f);
  };
  const float sc = 0.05f;
  w.tensor("encoder.conv1.weight", {3, s.mels, d}, half,
           legacy_random(rng, static_cast<size_t>(3 * s.mels * d), 0.1f));
  f32("encoder.conv1.bias", {1, d}, 0.02f);
  w.tensor("encoder.conv2.weight", {3, d, d}, half, legacy_random(rng, static_cast<size_t>(3 * d * d), 0.02f));
  f32("encoder.conv2.bias", {1, d}, 0.02f);
  f32("encoder.positional_embedding", {d, s.n_audio_ctx}, 0.3f);
  auto attention = [&](const std::string& p) {
    matrix(p + "query.weight", d, d, sc);
    f32(p + "query.bias", {d}, 0.02f);
    matrix(p + "key.weight", d, d, sc);
    matrix(p + "value.weight", d, d, sc);
    f32(p + "value.bias", {d}, 0.02f);
    matrix(p + "out.weight", d, d, sc);
    f32(p + "out.bias", {d}, 0.02f);
  };
  auto mlp = [&](const std::string& p) {
    norm(p + "mlp_ln");
    matrix(p + "mlp.0.weight", d, 4 * d, sc);
    f32(p + "mlp.0.bias", {4 * d}, 0.02f);
    matrix(p + "mlp.2.weight", 4 * d, d, sc);
    f32(p + "mlp.2.bias", {d}, 0.02f);
  };
  for (int l = 0; l < s.enc_layers; ++l) {
    const std::string p = "encoder.blocks." + std::to_string(l) + ".";
    norm(p + "attn_ln");
    attention(p + "attn.");
    mlp(p);
  }
  norm("encoder.ln_post");
  // Positions weigh more than tokens, so greedy steps do not settle on one token.
  f32("decoder.positional_embedding", {d, s.n_text_ctx}, 1.0f);
  matrix("decoder.token_embedding.weight", d, s.n_vocab, 0.1f);
  for (int l = 0; l < s.dec_layers; ++l) {
    const std::string p = "decoder.blocks." + std::to_string(l) + ".";
    norm(p + "attn_ln");
    attention(p + "attn.");
    norm(p + "cross_attn_ln");
    attention(p + "cross_attn.");
    mlp(p);
  }
  norm("decoder.ln");
}

}  // namespace transcribe::testutil
