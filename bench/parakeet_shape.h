#pragma once
// The parakeet model of the real 0.6B shape for benchmarks: 24 layers, width 1024, 8
// heads, feed-forward 4096, kernel 9, 128 mels, 256 subsampling channels, a 2-layer
// predictor of 640, joint 640, 1024 pieces plus the blank. The head (TDT with durations
// 0-4, or RNN-T) and the attention style are chosen per file.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/streamed_model_writer.h"
#include "ggml.h"
#include "gguf.h"
#include "transcribe.h"

namespace bench_model::parakeet {

constexpr int kLayers = 24, kD = 1024, kHeads = 8, kFf = 4096, kKernel = 9, kMels = 128, kChannels = 256;
constexpr int kPredHidden = 640, kPredLayers = 2, kJoint = 640, kPieces = 1024, kVocab = kPieces + 1;
inline const std::vector<int32_t> kDurations = {0, 1, 2, 3, 4};

struct Shape {
  bool tdt = true;
  // "regular", "chunked_limited" (cache-aware streaming, contexts 70 and 13, causal
  // convolution) or "chunked_limited_with_rc" (buffered streaming, menus 70 / 13 / 13).
  std::string style = "regular";
  // The element type of the matrices (linear layers, predictor, joint): F16, or Q8_0 as
  // the shipped models default to. Convolution kernels stay F16 either way.
  ggml_type matrices = GGML_TYPE_F16;
};

inline void write_keys(gguf_context* g, const Shape& shape) {
  const auto u32 = [g](const std::string& k, uint32_t v) { gguf_set_val_u32(g, k.c_str(), v); };
  const auto str = [g](const std::string& k, const char* v) { gguf_set_val_str(g, k.c_str(), v); };
  const std::string pk = "stt.parakeet.";
  str("general.architecture", "parakeet");
  str("stt.variant", "tdt-0.6b-v2");
  u32(pk + "encoder.n_layers", kLayers);
  u32(pk + "encoder.d_model", kD);
  u32(pk + "encoder.n_heads", kHeads);
  u32(pk + "encoder.d_ff", kFf);
  u32(pk + "encoder.conv_kernel", kKernel);
  u32(pk + "encoder.subsampling_factor", 8);
  u32(pk + "encoder.subsampling_channels", kChannels);
  u32(pk + "encoder.pos_emb_max_len", 5000);
  gguf_set_val_bool(g, (pk + "encoder.use_bias").c_str(), true);
  gguf_set_val_bool(g, (pk + "encoder.xscaling").c_str(), false);
  str(pk + "encoder.att_context_style", shape.style.c_str());
  if (shape.style == "chunked_limited") {
    const auto i32 = [g](const std::string& k, int32_t v) { gguf_set_val_i32(g, k.c_str(), v); };
    i32(pk + "encoder.att_context_left", 70);
    i32(pk + "encoder.att_context_right", 13);
    i32(pk + "encoder.conv_context_left", kKernel - 1);
    i32(pk + "encoder.conv_context_right", 0);
  } else if (shape.style == "chunked_limited_with_rc") {
    const int32_t left[] = {70}, chunk[] = {13}, right[] = {13};
    gguf_set_arr_data(g, (pk + "encoder.att_chunk_left_choices").c_str(), GGUF_TYPE_INT32, left, 1);
    gguf_set_arr_data(g, (pk + "encoder.att_chunk_chunk_choices").c_str(), GGUF_TYPE_INT32, chunk, 1);
    gguf_set_arr_data(g, (pk + "encoder.att_chunk_right_choices").c_str(), GGUF_TYPE_INT32, right, 1);
  }
  str(pk + "head_kind", shape.tdt ? "tdt" : "rnnt");
  u32(pk + "predictor.hidden", kPredHidden);
  u32(pk + "predictor.n_layers", kPredLayers);
  u32(pk + "predictor.vocab", kVocab);
  u32(pk + "joint.hidden", kJoint);
  u32(pk + "joint.num_extra_outputs", shape.tdt ? static_cast<uint32_t>(kDurations.size()) : 0);
  str(pk + "joint.activation", "relu");
  if (shape.tdt) {
    gguf_set_arr_data(g, (pk + "tdt.durations").c_str(), GGUF_TYPE_INT32, kDurations.data(), kDurations.size());
  }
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
  // A vocabulary of 1024 word-initial pieces.
  std::vector<std::string> pieces;
  for (int i = 0; i < kPieces; ++i) pieces.push_back("\xE2\x96\x81w" + std::to_string(i));
  std::vector<const char*> ptrs;
  for (const auto& p : pieces) ptrs.push_back(p.c_str());
  str("tokenizer.ggml.model", "unigram");
  gguf_set_arr_str(g, "tokenizer.ggml.tokens", ptrs.data(), ptrs.size());
}

inline void add_tensors(ModelWriter& w, const Shape& shape) {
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
  // The causal subsampling of cache-aware models keeps one more bin per halving.
  int64_t bins = kMels;
  for (int i = 0; i < 3; ++i) bins = shape.style == "chunked_limited" ? bins / 2 + 1 : (bins - 1) / 2 + 1;
  const ggml_type m = shape.matrices;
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
  const int64_t hp = kPredHidden, j = kJoint, e = shape.tdt ? static_cast<int64_t>(kDurations.size()) : 0;
  w.weight("pred.embed.weight", {hp, kVocab}, m);
  for (int l = 0; l < kPredLayers; ++l) {
    const std::string p = "pred.lstm." + std::to_string(l) + ".";
    w.weight(p + "Wx", {hp, 4 * hp}, m);
    w.weight(p + "Wh", {hp, 4 * hp}, m);
    w.vec(p + "bias", 4 * hp);
  }
  w.weight("joint.enc.weight", {d, j}, m);
  w.vec("joint.enc.bias", j);
  w.weight("joint.pred.weight", {hp, j}, m);
  w.vec("joint.pred.bias", j);
  w.weight("joint.out.weight", {j, kVocab + e}, m);
  w.vec("joint.out.bias", kVocab + e);
}

// Owners of the engine's handles, and a log that keeps only warnings and errors.
struct ModelFree {
  void operator()(transcribe_model* m) const { transcribe_model_free(m); }
};
struct SessionFree {
  void operator()(transcribe_session* s) const { transcribe_session_free(s); }
};
inline void quiet_log(transcribe_log_level level, const char* text, void*) {
  if (level == TRANSCRIBE_LOG_ERROR || level == TRANSCRIBE_LOG_WARN) std::fprintf(stderr, "%s\n", text);
}

}  // namespace bench_model::parakeet
