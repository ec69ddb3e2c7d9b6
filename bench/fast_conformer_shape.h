#pragma once
// The FastConformer encoder of the real 0.6B shape that the parakeet and canary
// benchmarks both load: 24 layers, width 1024, 8 heads, feed-forward 4096, kernel 9,
// 128 mels and 256 subsampling channels, with the log-mel front end both families read.
#include <cstdint>
#include <string>

#include "bench/streamed_model_writer.h"
#include "ggml.h"
#include "gguf.h"

namespace bench::bench_model::fast_conformer {

constexpr int kLayers = 24, kD = 1024, kHeads = 8, kFf = 4096, kKernel = 9, kMels = 128, kChannels = 256;

// The encoder's keys under `prefix` ("stt.<family>.") and the front end's keys.
inline void write_keys(gguf_context* g, const std::string& prefix) {
  const auto u32 = [g](const std::string& k, uint32_t v) { gguf_set_val_u32(g, k.c_str(), v); };
  const auto str = [g](const std::string& k, const char* v) { gguf_set_val_str(g, k.c_str(), v); };
  u32(prefix + "encoder.n_layers", kLayers);
  u32(prefix + "encoder.d_model", kD);
  u32(prefix + "encoder.n_heads", kHeads);
  u32(prefix + "encoder.d_ff", kFf);
  u32(prefix + "encoder.conv_kernel", kKernel);
  u32(prefix + "encoder.subsampling_factor", 8);
  u32(prefix + "encoder.subsampling_channels", kChannels);
  u32(prefix + "encoder.pos_emb_max_len", 5000);
  str("stt.frontend.type", "mel");
  u32("stt.frontend.num_mels", kMels);
  u32("stt.frontend.sample_rate", 16000);
  u32("stt.frontend.n_fft", 512);
  u32("stt.frontend.win_length", 400);
  u32("stt.frontend.hop_length", 160);
  str("stt.frontend.window", "hann");
  str("stt.frontend.normalize", "per_feature");
  gguf_set_val_f32(g, "stt.frontend.dither", 0.0f);
  gguf_set_val_f32(g, "stt.frontend.pre_emphasis", 0.97f);
  gguf_set_val_f32(g, "stt.frontend.f_min", 0.0f);
  gguf_set_val_f32(g, "stt.frontend.f_max", 8000.0f);
}

// The encoder's tensors with biases and batch norms: `bins` mel bins are left after the
// subsampling's three halvings, and the linear layers' matrices are of type `matrices`.
inline void add_tensors(ModelWriter& w, int64_t bins, ggml_type matrices) {
  const int64_t c = kChannels, d = kD, f = kFf;
  const std::string pre = "enc.pre_encode.";
  for (const char* i : {"0", "2", "5"}) {
    w.weight(pre + "conv." + i + ".weight", {3, 3, 1, c});
    w.vec(pre + "conv." + i + ".bias", c);
  }
  for (const char* i : {"3", "6"}) {
    w.weight(pre + "conv." + i + ".weight", {1, 1, c, c});
    w.vec(pre + "conv." + i + ".bias", c);
  }
  const ggml_type m = matrices;
  w.weight(pre + "out.weight", {c * bins, d}, m);
  w.vec(pre + "out.bias", d);
  for (int l = 0; l < kLayers; ++l) {
    const std::string b = "enc.blocks." + std::to_string(l) + ".";
    for (const char* n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out", "conv.bn"}) {
      w.vec(b + n + ".weight", d, 1.0f);
      w.vec(b + n + ".bias", d);
    }
    auto lin = [&](const std::string& n, int64_t in, int64_t out) {
      w.weight(b + n + ".weight", {in, out}, m);
      w.vec(b + n + ".bias", out);
    };
    for (const char* ff : {"ff1", "ff2"}) {
      lin(std::string(ff) + ".linear1", d, f);
      lin(std::string(ff) + ".linear2", f, d);
    }
    for (const char* n : {"attn.linear_q", "attn.linear_k", "attn.linear_v", "attn.linear_out"}) lin(n, d, d);
    w.weight(b + "attn.linear_pos.weight", {d, d}, m);
    w.tensor(b + "attn.pos_bias_u", GGML_TYPE_F32, {d / kHeads, kHeads}, Fill{0.02f, 0.0f});
    w.tensor(b + "attn.pos_bias_v", GGML_TYPE_F32, {d / kHeads, kHeads}, Fill{0.02f, 0.0f});
    w.weight(b + "conv.pointwise1.weight", {1, d, 2 * d});
    w.vec(b + "conv.pointwise1.bias", 2 * d);
    w.weight(b + "conv.depthwise.weight", {kKernel, 1, d});
    w.vec(b + "conv.depthwise.bias", d);
    w.weight(b + "conv.pointwise2.weight", {1, d, d});
    w.vec(b + "conv.pointwise2.bias", d);
    w.vec(b + "conv.bn.running_mean", d);
    w.vec(b + "conv.bn.running_var", d, 1.0f);
  }
}

}  // namespace bench::bench_model::fast_conformer
