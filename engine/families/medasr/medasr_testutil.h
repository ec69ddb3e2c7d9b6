#pragma once
// Test helpers of the medasr family: tiny model files with the real keys and tensor
// names (8 mels, width 8, two layers, residual weights other than 1, batch norms with
// non-trivial statistics, a ten-piece vocabulary), and an owned model and session.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/core/kept_keys_testutil.h"
#include "engine/core/session_testutil.h"
#include "engine/families/medasr/model.h"
#include "ggml.h"
#include "gguf.h"
#include "tests/testkit/gguf_builder.h"
#include "tests/testkit/testkit.h"
#include "transcribe.h"

namespace transcribe::medasr_test {

inline const std::vector<std::string>& pieces() {
  static const std::vector<std::string> p{"<blank>",           "<s>",          "</s>",
                                          "<unk>",             "\xE2\x96\x81the", "\xE2\x96\x81" "cat",
                                          "\xE2\x96\x81sat",   "s",            "\xE2\x96\x81on",
                                          "\xE2\x96\x81" "mat"};
  return p;
}
inline constexpr int32_t kCat = 5;

struct Tiny {
  int mels = 8;
  int mel_bins = 0;  // 0: mels
  int hidden = 8;
  int heads = 2;
  int ff = 16;
  int kernel = 3;
  int layers = 2;
  int sub_kernel = 3;
  int sub_channels = 4;
  int hop = 160;
  int max_pos = 1500;
  uint32_t seed = 1;
  std::map<int32_t, float> head_boost;  // added to ctc.proj.bias
  std::set<std::string> drop_keys;
  std::string omit_tensor;
  std::map<std::string, float> fill;  // tensors set to one value
  std::function<void(testkit::GgufBuilder&)> keys;  // after the standard keys (same name replaces)
};

inline std::filesystem::path write_gguf(const Tiny& t, const std::filesystem::path& path) {
  testkit::GgufBuilder b;
  const auto u32 = GGUF_TYPE_UINT32, f32 = GGUF_TYPE_FLOAT32;
  const testutil::KeptKeys keys{b, t.drop_keys};
  b.arch("medasr");
  const std::string e = "stt.medasr.encoder.";
  keys.kv(e + "n_layers", u32, t.layers);
  keys.kv(e + "hidden", u32, t.hidden);
  keys.kv(e + "n_heads", u32, t.heads);
  keys.kv(e + "n_kv_heads", u32, t.heads);
  keys.kv(e + "head_dim", u32, t.heads > 0 ? t.hidden / t.heads : 0);
  keys.kv(e + "intermediate", u32, t.ff);
  keys.str(e + "hidden_act", "silu");
  keys.kv(e + "conv_kernel", u32, t.kernel);
  keys.kv(e + "conv_residual_w0", f32, 1.0);
  keys.kv(e + "conv_residual_w1", f32, 0.7);
  keys.kv(e + "ff_residual_w0", f32, 1.0);
  keys.kv(e + "ff_residual_w1", f32, 0.5);
  keys.kv(e + "layer_norm_eps", f32, 1e-6);
  keys.kv(e + "max_pos_emb", u32, t.max_pos);
  keys.kv(e + "batch_norm_momentum", f32, 0.01);
  keys.kv(e + "rope_theta", f32, 10000.0);
  keys.str(e + "rope_type", "default");
  keys.kv(e + "num_mel_bins", u32, t.mel_bins > 0 ? t.mel_bins : t.mels);
  keys.kv(e + "sub_kernel", u32, t.sub_kernel);
  keys.kv(e + "sub_stride", u32, 2);
  keys.kv(e + "sub_channels", u32, t.sub_channels);
  keys.kv(e + "sub_n_layers", u32, 2);
  keys.kv("stt.medasr.ctc.vocab_size", u32, static_cast<double>(pieces().size()));
  keys.kv("stt.medasr.ctc.blank_id", u32, 0);
  keys.str("stt.frontend.type", "log_mel");
  keys.kv("stt.frontend.sample_rate", u32, 16000);
  keys.kv("stt.frontend.num_mels", u32, t.mels);
  keys.kv("stt.frontend.n_fft", u32, 512);
  keys.kv("stt.frontend.win_length", u32, 400);
  keys.kv("stt.frontend.hop_length", u32, t.hop);
  keys.str("stt.frontend.window", "hann");
  keys.str("stt.frontend.normalize", "none");
  keys.str("stt.frontend.pad_mode", "none");
  keys.str("stt.frontend.mel_norm", "none");
  keys.kv("stt.frontend.log_clamp_min", f32, 1e-5);
  keys.kv("stt.frontend.mel_lower_hz", f32, 125.0);
  keys.kv("stt.frontend.mel_upper_hz", f32, 7500.0);
  keys.str("tokenizer.ggml.model", "unigram");
  b.str_arr("tokenizer.ggml.tokens", pieces());
  if (t.keys) t.keys(b);

  const int64_t h = t.hidden, v = static_cast<int64_t>(pieces().size());
  uint32_t seed = t.seed * 1000;
  auto add = [&](const std::string& name, std::vector<int64_t> ne, float scale, float offset = 0.0f) {
    ++seed;
    if (name == t.omit_tensor) return;
    size_t n = 1;
    for (int64_t x : ne) n *= static_cast<size_t>(x);
    std::vector<float> x = testkit::seeded_f32(seed, n);
    for (float& y : x) y = offset + scale * y;
    if (auto it = t.fill.find(name); it != t.fill.end()) x.assign(n, it->second);
    // Each band takes its own stretch of bins, so the bands differ from frame to frame.
    if (name == "frontend.mel_filterbank") {
      const size_t mels = static_cast<size_t>(ne[0]), width = static_cast<size_t>(ne[1]) / mels;
      for (size_t k = 0; k < static_cast<size_t>(ne[1]); ++k) {
        for (size_t m = 0; m < mels; ++m) x[k * mels + m] = k / width == m ? x[k * mels + m] : 0.0f;
      }
    }
    if (name == "ctc.proj.bias") {
      for (auto [id, boost] : t.head_boost) x.at(static_cast<size_t>(id)) += boost;
    }
    b.tensor_f32(name, ne, x);
  };
  auto inv = [](int64_t n) { return 1.0f / std::sqrt(static_cast<float>(n)); };
  add("frontend.mel_filterbank", {t.mels, 257}, 0.05f, 0.05f);
  add("frontend.window", {400}, 0.5f, 0.5f);
  add("enc.subsampling.dense_0.weight", {t.mel_bins > 0 ? t.mel_bins : t.mels, h}, 1.0f);
  add("enc.subsampling.dense_0.bias", {h}, 0.1f);
  add("enc.subsampling.conv_0.weight", {t.sub_kernel, h, h}, inv(3 * h));
  add("enc.subsampling.conv_0.bias", {h}, 0.1f);
  add("enc.subsampling.conv_1.weight", {t.sub_kernel, h, t.sub_channels}, inv(3 * h));
  add("enc.subsampling.conv_1.bias", {t.sub_channels}, 0.1f);
  add("enc.subsampling.dense_1.weight", {t.sub_channels, h}, inv(t.sub_channels));
  add("enc.subsampling.dense_1.bias", {h}, 0.1f);
  for (int l = 0; l < t.layers; ++l) {
    const std::string p = "enc.blocks." + std::to_string(l) + ".";
    add(p + "norm_ff1.weight", {h}, 0.1f, 1.0f);
    add(p + "ff1_up.weight", {h, t.ff}, inv(h));
    add(p + "ff1_down.weight", {t.ff, h}, inv(t.ff));
    add(p + "norm_attn.weight", {h}, 0.1f, 1.0f);
    for (const char* a : {"attn_q", "attn_k", "attn_v", "attn_o"}) add(p + a + ".weight", {h, h}, inv(h));
    add(p + "norm_conv.weight", {h}, 0.1f, 1.0f);
    add(p + "conv_pointwise1.weight", {1, h, 2 * h}, inv(h));
    add(p + "conv_depthwise.weight", {t.kernel, 1, h}, 0.5f);
    add(p + "conv_pointwise2.weight", {1, h, h}, inv(h));
    add(p + "conv_bn.weight", {h}, 0.1f, 1.0f);
    add(p + "conv_bn.bias", {h}, 0.1f);
    add(p + "conv_bn.running_mean", {h}, 0.1f);
    add(p + "conv_bn.running_var", {h}, 0.3f, 0.6f);
    add(p + "norm_ff2.weight", {h}, 0.1f, 1.0f);
    add(p + "ff2_up.weight", {h, t.ff}, inv(h));
    add(p + "ff2_down.weight", {t.ff, h}, inv(t.ff));
    add(p + "norm_post.weight", {h}, 0.1f, 1.0f);
  }
  add("enc.out_norm.weight", {h}, 0.1f, 1.0f);
  add("ctc.proj.weight", {1, h, v}, 3.0f);
  add("ctc.proj.bias", {v}, 0.1f);
  return b.write(path);
}

using Loaded = testutil::Loaded<medasr::MedAsrModel, medasr::MedAsrSession>;

}  // namespace transcribe::medasr_test
