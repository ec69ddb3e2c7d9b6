#pragma once
// The parakeet model of the real 0.6B shape for benchmarks: 24 layers, width 1024, 8
// heads, feed-forward 4096, kernel 9, 128 mels, 256 subsampling channels, a 2-layer
// predictor of 640, joint 640, 1024 pieces plus the blank. The head (TDT with durations
// 0-4, or RNN-T) and the attention style are chosen per file.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/fast_conformer_shape.h"
#include "bench/streamed_model_writer.h"
#include "ggml.h"
#include "gguf.h"
#include "transcribe.h"

namespace bench::bench_model::parakeet {

using fast_conformer::kD;
using fast_conformer::kMels;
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
  fast_conformer::write_keys(g, pk);
  gguf_set_val_bool(g, (pk + "encoder.use_bias").c_str(), true);
  gguf_set_val_bool(g, (pk + "encoder.xscaling").c_str(), false);
  str(pk + "encoder.att_context_style", shape.style.c_str());
  if (shape.style == "chunked_limited") {
    const auto i32 = [g](const std::string& k, int32_t v) { gguf_set_val_i32(g, k.c_str(), v); };
    i32(pk + "encoder.att_context_left", 70);
    i32(pk + "encoder.att_context_right", 13);
    i32(pk + "encoder.conv_context_left", fast_conformer::kKernel - 1);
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
  // A vocabulary of 1024 word-initial pieces.
  std::vector<std::string> pieces;
  for (int i = 0; i < kPieces; ++i) pieces.push_back("\xE2\x96\x81w" + std::to_string(i));
  std::vector<const char*> ptrs;
  for (const auto& p : pieces) ptrs.push_back(p.c_str());
  str("tokenizer.ggml.model", "unigram");
  gguf_set_arr_str(g, "tokenizer.ggml.tokens", ptrs.data(), ptrs.size());
}

inline void add_tensors(ModelWriter& w, const Shape& shape) {
  // The causal subsampling of cache-aware models keeps one more bin per halving.
  int64_t bins = kMels;
  for (int i = 0; i < 3; ++i) bins = shape.style == "chunked_limited" ? bins / 2 + 1 : (bins - 1) / 2 + 1;
  fast_conformer::add_tensors(w, bins, shape.matrices);
  const ggml_type m = shape.matrices;
  const int64_t d = kD;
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

}  // namespace bench::bench_model::parakeet
