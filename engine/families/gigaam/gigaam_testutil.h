#pragma once
// Test helpers of the gigaam family: tiny model files with the real keys and tensor
// names (random or steered weights, either head), audio that steers them, and an owned
// model and session.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/scratch_file_testutil.h"
#include "engine/core/session_testutil.h"
#include "engine/families/gigaam/model.h"
#include "ggml.h"
#include "gguf.h"
#include "tests/testkit/gguf_builder.h"
#include "tests/testkit/testkit.h"
#include "transcribe.h"

namespace transcribe::gigaam_test {

// Hyper-parameters of a tiny model file. The frontend matches the real one (window and
// transform of 400, hop 160); everything else is as small as the shapes allow (the
// LSTM input width is 32 so that a Q8_0 weight fits its blocks).
struct Tiny {
  bool ctc = false;
  int d = 8;
  int heads = 2;
  int layers = 1;
  int ff = 8;
  int conv_kernel = 3;
  int subs_kernel = 3;
  int mels = 4;
  int n_fft = 400;
  int win = 400;
  int hop = 160;
  int classes = 5;  // the last is the blank
  int pred_hidden = 32;
  int joint_hidden = 4;
  ggml_type lstm_wx_type = GGML_TYPE_F32;
  ggml_type lstm_bias_type = GGML_TYPE_F32;
  uint32_t seed = 1;
  std::string omit_tensor;
  // Runs after the standard keys, to add or replace keys.
  std::function<void(testkit::GgufBuilder&)> keys;
};

inline std::vector<std::string> pieces(int n) {
  std::vector<std::string> p;
  for (int i = 0; i + 1 < n; ++i) p.push_back("\xE2\x96\x81" + std::string(1, static_cast<char>('a' + i % 26)));
  p.push_back("<blk>");
  return p;
}

inline void add_keys(testkit::GgufBuilder& b, const Tiny& t) {
  const auto u32 = GGUF_TYPE_UINT32;
  const auto f32 = GGUF_TYPE_FLOAT32;
  b.arch("gigaam")
      .str("stt.gigaam.head_kind", t.ctc ? "ctc" : "rnnt")
      .kv("stt.gigaam.encoder.n_layers", u32, t.layers)
      .kv("stt.gigaam.encoder.d_model", u32, t.d)
      .kv("stt.gigaam.encoder.n_heads", u32, t.heads)
      .kv("stt.gigaam.encoder.d_ff", u32, t.ff)
      .kv("stt.gigaam.encoder.conv_kernel", u32, t.conv_kernel)
      .kv("stt.gigaam.encoder.subsampling_factor", u32, 4)
      .kv("stt.gigaam.encoder.subs_kernel_size", u32, t.subs_kernel)
      .kv("stt.gigaam.encoder.pos_emb_max_len", u32, 5000)
      .kv("stt.gigaam.encoder.feat_in", u32, t.mels)
      .str("stt.gigaam.encoder.self_attention_model", "rotary")
      .str("stt.gigaam.encoder.conv_norm_type", "layer_norm");
  if (t.ctc) {
    b.kv("stt.gigaam.head.feat_in", u32, t.d).kv("stt.gigaam.head.num_classes", u32, t.classes);
  } else {
    b.kv("stt.gigaam.predictor.hidden", u32, t.pred_hidden)
        .kv("stt.gigaam.predictor.n_layers", u32, 1)
        .kv("stt.gigaam.predictor.vocab", u32, t.classes)
        .kv("stt.gigaam.joint.hidden", u32, t.joint_hidden)
        .kv("stt.gigaam.joint.num_classes", u32, t.classes)
        .str("stt.gigaam.joint.activation", "relu");
  }
  b.str("stt.frontend.type", "logmel")
      .kv("stt.frontend.num_mels", u32, t.mels)
      .kv("stt.frontend.sample_rate", u32, 16000)
      .kv("stt.frontend.n_fft", u32, t.n_fft)
      .kv("stt.frontend.win_length", u32, t.win)
      .kv("stt.frontend.hop_length", u32, t.hop)
      .str("stt.frontend.window", "hann")
      .str("stt.frontend.normalize", "none")
      .kv("stt.frontend.dither", f32, 0)
      .kv("stt.frontend.pre_emphasis", f32, 0)
      .kv("stt.frontend.f_min", f32, 0)
      .kv("stt.frontend.f_max", f32, 8000)
      .str("stt.frontend.mel_norm", "slaney")
      .kv("stt.frontend.log_clamp_min", f32, 1e-9)
      .kv("stt.frontend.log_clamp_max", f32, 1e9)
      .str("tokenizer.ggml.model", "unigram")
      .str_arr("tokenizer.ggml.tokens", pieces(t.classes));
  if (t.keys) t.keys(b);
}

using testutil::Values;

// A periodic Hann window of n samples.
inline std::vector<float> hann(int n) {
  std::vector<float> w(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) w[static_cast<size_t>(i)] = 0.5f - 0.5f * std::cos(6.283185307179586 * i / n);
  return w;
}

// Mel band m covers the transform bins [10 + 40m, 20 + 40m] (400 to 800 Hz above
// 1600 Hz·m at 40 Hz per bin), so a tone at 600 + 1600·m Hz lights that band alone.
inline std::vector<float> band_filterbank(int n_freq, int mels) {
  std::vector<float> f(static_cast<size_t>(n_freq) * static_cast<size_t>(mels), 0.0f);
  for (int m = 0; m < mels; ++m) {
    for (int k = 10 + 40 * m; k <= 20 + 40 * m && k < n_freq; ++k) f[static_cast<size_t>(m * n_freq + k)] = 1.0f;
  }
  return f;
}

inline void add_tensors(testkit::GgufBuilder& b, const Tiny& t, const Values& values = {}) {
  testutil::SeededTensors put(b, t.seed * 1000, t.omit_tensor, values);
  const ggml_type f32 = GGML_TYPE_F32;
  const int64_t d = t.d, f = t.ff, n_freq = t.n_fft / 2 + 1;
  if (t.omit_tensor != "frontend.mel_filterbank") {
    b.tensor_f32("frontend.mel_filterbank", {n_freq, t.mels}, band_filterbank(static_cast<int>(n_freq), t.mels));
  }
  if (t.omit_tensor != "frontend.window") b.tensor_f32("frontend.window", {t.win}, hann(t.win));
  put("enc.pre_encode.conv.0.weight", f32, {t.subs_kernel, t.mels, d}, 0.05f, 0);
  put("enc.pre_encode.conv.0.bias", f32, {d}, 0.1f, 0);
  put("enc.pre_encode.conv.2.weight", f32, {t.subs_kernel, d, d}, 0.3f, 0);
  put("enc.pre_encode.conv.2.bias", f32, {d}, 0.1f, 0);
  for (int l = 0; l < t.layers; ++l) {
    const std::string p = "enc.blocks." + std::to_string(l) + ".";
    for (const char* n : {"norm_ff1", "norm_conv", "norm_attn", "norm_ff2", "norm_out", "conv.ln"}) {
      put(p + n + ".weight", f32, {d}, 0.1f, 1);
      put(p + n + ".bias", f32, {d}, 0.1f, 0);
    }
    for (const char* n : {"ff1", "ff2"}) {
      put(p + n + ".linear1.weight", f32, {d, f}, 0.4f, 0);
      put(p + n + ".linear1.bias", f32, {f}, 0.1f, 0);
      put(p + n + ".linear2.weight", f32, {f, d}, 0.4f, 0);
      put(p + n + ".linear2.bias", f32, {d}, 0.1f, 0);
    }
    put(p + "conv.pointwise1.weight", f32, {1, d, 2 * d}, 0.4f, 0);
    put(p + "conv.pointwise1.bias", f32, {2 * d}, 0.1f, 0);
    put(p + "conv.depthwise.weight", f32, {t.conv_kernel, 1, d}, 0.4f, 0);
    put(p + "conv.depthwise.bias", f32, {d}, 0.1f, 0);
    put(p + "conv.pointwise2.weight", f32, {1, d, d}, 0.4f, 0);
    put(p + "conv.pointwise2.bias", f32, {d}, 0.1f, 0);
    for (const char* n : {"linear_q", "linear_k", "linear_v", "linear_out"}) {
      put(p + "attn." + n + ".weight", f32, {d, d}, 0.4f, 0);
      put(p + "attn." + n + ".bias", f32, {d}, 0.1f, 0);
    }
  }
  if (t.ctc) {
    put("head.ctc.weight", f32, {1, d, t.classes}, 0.5f, 0);
    put("head.ctc.bias", f32, {t.classes}, 0.1f, 0);
    return;
  }
  const int64_t H = t.pred_hidden, J = t.joint_hidden;
  put("pred.embed.weight", f32, {H, t.classes}, 0.5f, 0);
  put("pred.lstm.0.Wx", t.lstm_wx_type, {H, 4 * H}, 0.3f, 0);
  put("pred.lstm.0.Wh", f32, {H, 4 * H}, 0.3f, 0);
  put("pred.lstm.0.bias", t.lstm_bias_type, {4 * H}, 0.1f, 0);
  put("joint.enc.weight", f32, {d, J}, 0.5f, 0);
  put("joint.enc.bias", f32, {J}, 0.1f, 0);
  put("joint.pred.weight", f32, {H, J}, 0.5f, 0);
  put("joint.pred.bias", f32, {J}, 0.1f, 0);
  put("joint.out.weight", f32, {J, t.classes}, 0.5f, 0);
  put("joint.out.bias", f32, {t.classes}, 0.1f, 0);
}

// A model file of t in the test program's scratch folder.
inline std::string write_model(const Tiny& t, const Values& values = {}) {
  testkit::GgufBuilder b;
  add_keys(b, t);
  add_tensors(b, t, values);
  return b.write(testutil::scratch_path()).string();
}

// Weights that make encoder channel m (m < mels) follow mel band m's log energy, clipped
// at zero, and pass it through the layers untouched (every residual branch's output is
// zero), so the encoder's last norm leaves a clear peak on the loud band's channel and
// zeros in silence. The CTC head reads channel v as class v and the blank wins in
// silence. The transducer's joint does the same, but its predictor remembers the last
// token and vetoes it, so a band held over several frames gives one token.
inline Values steered_values(const Tiny& t) {
  return [t](const std::string& name, size_t n) -> std::vector<float> {
    std::vector<float> v(n, 0.0f);
    const size_t d = static_cast<size_t>(t.d), mels = static_cast<size_t>(t.mels), s = static_cast<size_t>(t.subs_kernel);
    const size_t centre = s / 2, C = static_cast<size_t>(t.classes), H = static_cast<size_t>(t.pred_hidden);
    const size_t J = static_cast<size_t>(t.joint_hidden);
    auto ends = [&](const std::string& suffix) { return name.ends_with(suffix); };
    if (name == "enc.pre_encode.conv.0.weight") {
      for (size_t m = 0; m < mels; ++m) v[(m * mels + m) * s + centre] = 1.0f;  // [s, mels, d]
    } else if (name == "enc.pre_encode.conv.2.weight") {
      for (size_t c = 0; c < d; ++c) v[(c * d + c) * s + centre] = 1.0f;  // [s, d, d]
    } else if ((name.find("norm") != std::string::npos && ends(".weight")) || ends("conv.ln.weight")) {
      std::fill(v.begin(), v.end(), 1.0f);
    } else if (name == "head.ctc.weight") {
      for (size_t c = 0; c + 1 < C && c < d; ++c) v[c * d + c] = 10.0f;  // [1, d, K]
    } else if (name == "head.ctc.bias") {
      v[C - 1] = 18.0f;
    } else if (name == "pred.embed.weight") {
      for (size_t c = 0; c + 1 < C && c < H; ++c) v[c * H + c] = 1.0f;
    } else if (name == "pred.lstm.0.Wx") {
      for (size_t k = 0; k < H; ++k) v[(2 * H + k) * H + k] = 5.0f;  // cell candidate follows the input
    } else if (name == "pred.lstm.0.bias") {
      for (size_t k = 0; k < H; ++k) {
        v[k] = 10.0f;           // input gate open
        v[H + k] = -10.0f;      // forget the previous cell
        v[3 * H + k] = 10.0f;   // output gate open
      }
    } else if (name == "joint.enc.weight") {
      for (size_t j = 0; j < J && j < d; ++j) v[j * d + j] = 10.0f;
    } else if (name == "joint.enc.bias") {
      std::fill(v.begin(), v.end(), -18.0f);
    } else if (name == "joint.pred.weight") {
      for (size_t j = 0; j < J && j < H; ++j) v[j * H + j] = -100.0f;
    } else if (name == "joint.out.weight") {
      for (size_t c = 0; c + 1 < C && c < J; ++c) v[c * J + c] = 10.0f;
    } else if (name == "joint.out.bias") {
      v[C - 1] = 1.0f;
    }
    return v;  // other biases and every residual branch's output: zero
  };
}

// A model file of t with the steered weights.
inline std::string write_steered(const Tiny& t) { return write_model(t, steered_values(t)); }

// Silence with tones: segment i lights mel band tokens[i] from encoder frame start[i]
// to end[i] (40 ms = 640 samples per frame).
struct Tone {
  int band;
  int start_frame;
  int end_frame;
};
inline std::vector<float> tones(int total_frames, const std::vector<Tone>& segs) {
  std::vector<float> a(static_cast<size_t>(total_frames) * 640, 0.0f);
  for (const Tone& s : segs) {
    const double hz = 600.0 + 1600.0 * s.band;
    for (size_t i = static_cast<size_t>(s.start_frame) * 640; i < static_cast<size_t>(s.end_frame) * 640; ++i) {
      a[i] = 0.5f * static_cast<float>(std::sin(6.283185307179586 * hz * static_cast<double>(i) / 16000.0));
    }
  }
  return a;
}

// A few tones and a little noise, n samples.
inline std::vector<float> audio(size_t n, uint32_t seed = 3) {
  return testutil::two_tones(n, seed);
}

// An owned model and session.
using Loaded = testutil::Loaded<gigaam::GigaamModel, gigaam::GigaamSession>;

}  // namespace transcribe::gigaam_test
