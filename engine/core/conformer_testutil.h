#pragma once
// Test helpers of the families built on the FastConformer encoder: its keys and its
// tensors (the 8x convolutional subsampling of 128 mel bins, then the blocks), seeded,
// in a tiny model file.
#include <cstdint>
#include <string>

#include "ggml.h"
#include "gguf.h"
#include "tests/testkit/tiny_gguf.h"

namespace transcribe::testutil {

// The encoder of a tiny model file.
struct TinyConformer {
  int d = 8;  // width
  int heads = 2;
  int layers = 1;
  int ff = 16;
  int kernel = 3;    // of the depthwise convolution
  int channels = 2;  // of the subsampling
  int pos_emb_max_len = 5000;
  ggml_type linear_type = GGML_TYPE_F32;
  ggml_type subsampling_type = GGML_TYPE_F32;
  ggml_type pointwise_type = GGML_TYPE_F16;
  ggml_type depthwise_type = GGML_TYPE_F32;
};

// The encoder's keys under `key_prefix` ("stt.<family>."), into any key writer with
// testkit::TinyGguf's u32.
template <class Keys>
void put_conformer_keys(Keys& g, const std::string& key_prefix, const TinyConformer& e) {
  auto k = [&](const char* tail) { return key_prefix + "encoder." + tail; };
  g.u32(k("n_layers"), e.layers);
  g.u32(k("d_model"), e.d);
  g.u32(k("n_heads"), e.heads);
  g.u32(k("d_ff"), e.ff);
  g.u32(k("conv_kernel"), e.kernel);
  g.u32(k("subsampling_factor"), 8);
  g.u32(k("subsampling_channels"), e.channels);
  g.u32(k("pos_emb_max_len"), e.pos_emb_max_len);
}

// The log-mel front end these families read (16 kHz, 25 ms Hann windows every 10 ms of a
// 512-point FFT, per-feature normalisation, pre-emphasis 0.97, 0 to 8000 Hz), into any
// key writer with testkit::TinyGguf's str, u32 and num.
template <class Keys>
void put_mel_frontend_keys(Keys& g, int num_mels) {
  g.str("stt.frontend.type", "mel");
  g.u32("stt.frontend.num_mels", num_mels);
  g.u32("stt.frontend.sample_rate", 16000);
  g.u32("stt.frontend.n_fft", 512);
  g.u32("stt.frontend.win_length", 400);
  g.u32("stt.frontend.hop_length", 160);
  g.str("stt.frontend.window", "hann");
  g.str("stt.frontend.normalize", "per_feature");
  g.num("stt.frontend.dither", GGUF_TYPE_FLOAT32, 0.0);
  g.num("stt.frontend.pre_emphasis", GGUF_TYPE_FLOAT32, 0.97);
  g.num("stt.frontend.f_min", GGUF_TYPE_FLOAT32, 0.0);
  g.num("stt.frontend.f_max", GGUF_TYPE_FLOAT32, 8000.0);
}

// The encoder's tensors under "enc.", seeded.
inline void put_conformer(testkit::TinyGguf& g, const TinyConformer& e) {
  const int64_t C = e.channels, D = e.d, F = e.ff, H = e.heads, K = e.kernel;
  const ggml_type f32 = GGML_TYPE_F32, lin = e.linear_type, sub = e.subsampling_type, pw = e.pointwise_type;
  const std::string pre = "enc.pre_encode.";
  for (const char* i : {"0", "2", "5"}) {
    g.put(pre + "conv." + i + ".weight", sub, {3, 3, 1, C}, 0.5f);
    g.put(pre + "conv." + i + ".bias", f32, {C}, 0.1f);
  }
  for (const char* i : {"3", "6"}) {
    g.put(pre + "conv." + i + ".weight", sub, {1, 1, C, C}, 0.5f);
    g.put(pre + "conv." + i + ".bias", f32, {C}, 0.1f);
  }
  g.put(pre + "out.weight", lin, {C * 16, D});
  g.put(pre + "out.bias", f32, {D}, 0.1f);
  for (int l = 0; l < e.layers; ++l) {
    const std::string b = "enc.blocks." + std::to_string(l) + ".";
    for (const char* n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out", "conv.bn"}) {
      g.put(b + n + ".weight", f32, {D}, 0.1f, 1.0f);
      g.put(b + n + ".bias", f32, {D}, 0.1f);
    }
    auto linear = [&](const std::string& n, int64_t in, int64_t out) {
      g.put(b + n + ".weight", lin, {in, out});
      g.put(b + n + ".bias", f32, {out}, 0.1f);
    };
    linear("ff1.linear1", D, F);
    linear("ff1.linear2", F, D);
    linear("ff2.linear1", D, F);
    linear("ff2.linear2", F, D);
    for (const char* n : {"attn.linear_q", "attn.linear_k", "attn.linear_v", "attn.linear_out"}) linear(n, D, D);
    g.put(b + "attn.linear_pos.weight", lin, {D, D});
    g.put(b + "attn.pos_bias_u", f32, {D / H, H}, 0.2f);
    g.put(b + "attn.pos_bias_v", f32, {D / H, H}, 0.2f);
    g.put(b + "conv.pointwise1.weight", pw, {1, D, 2 * D});
    g.put(b + "conv.pointwise1.bias", f32, {2 * D}, 0.1f);
    g.put(b + "conv.depthwise.weight", e.depthwise_type, {K, 1, D});
    g.put(b + "conv.depthwise.bias", f32, {D}, 0.1f);
    g.put(b + "conv.pointwise2.weight", pw, {1, D, D});
    g.put(b + "conv.pointwise2.bias", f32, {D}, 0.1f);
    g.put(b + "conv.bn.running_mean", f32, {D}, 0.2f);
    g.put(b + "conv.bn.running_var", f32, {D}, 0.2f, 1.0f);
  }
}

}  // namespace transcribe::testutil
