#pragma once
// Test helpers of the families whose audio encoder's frames a projector stacks into
// audio embeddings (StackedEncoderKeys): the keys of a tiny such encoder and its GELU
// convolution stem, as the loaders read them.
#include <cstdint>
#include <string>

#include "ggml.h"
#include "tests/testkit/tiny_gguf.h"

namespace transcribe::testutil {

// The keys read_stacked_encoder_keys reads, under `prefix` ("stt.<family>."), of a
// family's Tiny: an encoder `d` wide with `enc_heads` heads of d / enc_heads,
// `enc_layers` layers and a feed-forward `ffn` wide over `mels` mel bins, and a GELU
// projector that stacks `downsample` frames.
template <class Tiny>
void put_stacked_encoder_keys(testkit::TinyGguf& g, const std::string& prefix, const Tiny& t) {
  g.u32(prefix + "encoder.n_layers", t.enc_layers);
  g.u32(prefix + "encoder.d_model", t.d);
  g.u32(prefix + "encoder.n_heads", t.enc_heads);
  g.u32(prefix + "encoder.head_dim", t.d / t.enc_heads);
  g.u32(prefix + "encoder.ffn_dim", t.ffn);
  g.u32(prefix + "encoder.num_mel_bins", t.mels);
  g.u32(prefix + "projector.downsample_factor", t.downsample);
  g.u32(prefix + "projector.input_dim", t.d * t.downsample);
  g.str(prefix + "projector.hidden_act", "gelu");
}

// The two stem convolutions find_gelu_stem looks up: "enc.conv.0" [3, mels, d] and
// "enc.conv.1" [3, d, d] of type `conv`, each with its F32 bias [d], seeded.
inline void put_gelu_stem(testkit::TinyGguf& g, int64_t mels, int64_t d, ggml_type conv) {
  g.put("enc.conv.0.weight", conv, {3, mels, d});
  g.put("enc.conv.0.bias", GGML_TYPE_F32, {d}, 0.1f);
  g.put("enc.conv.1.weight", conv, {3, d, d});
  g.put("enc.conv.1.bias", GGML_TYPE_F32, {d}, 0.1f);
}

}  // namespace transcribe::testutil
