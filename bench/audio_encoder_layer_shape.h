#pragma once
// Tensors of one pre-norm Transformer layer of an audio encoder or projector, written as
// audio_lm::find_enc_layer looks them up.
#include <cstdint>
#include <string>

#include "bench/streamed_model_writer.h"

namespace bench::bench_model::audio_lm {

// The layer under `b` ("enc.blocks.<l>." and the like), `d` wide with a feed-forward `ff`
// wide: its two layer norms (ones, zero bias), then the attention's q, k, v and out and
// the feed-forward's fc1 and fc2, each a weight and its bias (the key's bias only with
// k_bias). The weights are drawn in that order whatever the biases.
inline void write_enc_layer(ModelWriter& w, const std::string& b, int64_t d, int64_t ff, bool k_bias = true) {
  for (const char* n : {"norm_attn", "norm_ffn"}) {
    w.vec(b + n + ".weight", d, 1.0f);
    w.vec(b + n + ".bias", d);
  }
  const auto linear = [&](const char* n, int64_t in, int64_t out, bool bias) {
    w.weight(b + n + ".weight", {in, out});
    if (bias) w.vec(b + n + ".bias", out);
  };
  linear("attn.q", d, d, true);
  linear("attn.k", d, d, k_bias);
  linear("attn.v", d, d, true);
  linear("attn.out", d, d, true);
  linear("ffn.fc1", d, ff, true);
  linear("ffn.fc2", ff, d, true);
}

}  // namespace bench::bench_model::audio_lm
