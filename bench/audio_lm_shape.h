#pragma once
// Tensors the audio-LM benchmarks write as the shared loaders look them up: the GELU
// convolution stem of a stacked-frame encoder (audio_lm::find_gelu_stem) and one decoder
// layer (audio_lm::find_layer).
#include <cstdint>
#include <string>

#include "bench/streamed_model_writer.h"

namespace bench::bench_model::audio_lm {

// "enc.conv.0" [3, mels, d] and "enc.conv.1" [3, d, d], each with its bias [d].
inline void write_gelu_stem(ModelWriter& w, int64_t mels, int64_t d) {
  w.weight("enc.conv.0.weight", {3, mels, d});
  w.vec("enc.conv.0.bias", d);
  w.weight("enc.conv.1.weight", {3, d, d});
  w.vec("enc.conv.1.bias", d);
}

// The decoder layer under `b` ("dec.blocks.<l>."): hidden H, query width q, key/value
// width kv, a SwiGLU feed-forward ff wide; norms of ones, weights of F16.
inline void write_lm_layer(ModelWriter& w, const std::string& b, int64_t H, int64_t q, int64_t kv, int64_t ff) {
  w.vec(b + "norm_attn.weight", H, 1.0f);
  w.vec(b + "norm_ffn.weight", H, 1.0f);
  w.weight(b + "attn.q.weight", {H, q});
  w.weight(b + "attn.k.weight", {H, kv});
  w.weight(b + "attn.v.weight", {H, kv});
  w.weight(b + "attn.o.weight", {q, H});
  w.weight(b + "ffn.gate.weight", {H, ff});
  w.weight(b + "ffn.up.weight", {H, ff});
  w.weight(b + "ffn.down.weight", {ff, H});
}

// The whole decoder under `prefix` ("dec.blocks." or "dec.layers."): the token table
// "dec.token_embd" [H, vocab], `layers` layers as write_lm_layer writes them (with
// per-head q/k norms of `qk_norm` where it is not 0) and "dec.output_norm".
inline void write_lm(ModelWriter& w, const std::string& prefix, int layers, int64_t H, int64_t q, int64_t kv,
                     int64_t ff, int64_t vocab, int64_t qk_norm = 0) {
  w.weight("dec.token_embd.weight", {H, vocab});
  for (int l = 0; l < layers; ++l) {
    const std::string b = prefix + std::to_string(l) + ".";
    write_lm_layer(w, b, H, q, kv, ff);
    if (qk_norm != 0) {
      w.vec(b + "attn.q_norm.weight", qk_norm, 1.0f);
      w.vec(b + "attn.k_norm.weight", qk_norm, 1.0f);
    }
  }
  w.vec("dec.output_norm.weight", H, 1.0f);
}

}  // namespace bench::bench_model::audio_lm
