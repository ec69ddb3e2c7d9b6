#pragma once
// Tensors of a SAN-M encoder (the funasr_nano and sensevoice front stacks) as the shared
// loader looks them up: a first block on the stacked input, the other blocks, a norm,
// then the time-pooling blocks and their norm.
#include <cstdint>
#include <string>

#include "bench/streamed_model_writer.h"

namespace bench::bench_model::sanm {

struct Shape {
  int64_t in, d, ff, kernel;
  int blocks, tp_blocks;
  Fill fsmn;  // the memory block's F32 kernel
};

// The block under `p` ("enc.encoders.<i>") whose input is `in` wide.
inline void write_block(ModelWriter& w, const std::string& p, int64_t in, const Shape& s) {
  w.vec(p + ".norm_attn.weight", in, 1.0f);
  w.vec(p + ".norm_attn.bias", in);
  w.weight(p + ".attn.qkv.weight", {in, 3 * s.d});
  w.vec(p + ".attn.qkv.bias", 3 * s.d);
  w.weight(p + ".attn.out.weight", {s.d, s.d});
  w.vec(p + ".attn.out.bias", s.d);
  w.tensor(p + ".attn.fsmn.weight", GGML_TYPE_F32, {s.kernel, 1, s.d}, s.fsmn);
  w.vec(p + ".norm_ffn.weight", s.d, 1.0f);
  w.vec(p + ".norm_ffn.bias", s.d);
  w.weight(p + ".ffn.fc1.weight", {s.d, s.ff});
  w.vec(p + ".ffn.fc1.bias", s.ff);
  w.weight(p + ".ffn.fc2.weight", {s.ff, s.d});
  w.vec(p + ".ffn.fc2.bias", s.d);
}

inline void write_encoder(ModelWriter& w, const Shape& s) {
  write_block(w, "enc.encoders0.0", s.in, s);
  for (int i = 0; i + 1 < s.blocks; ++i) write_block(w, "enc.encoders." + std::to_string(i), s.d, s);
  w.vec("enc.after_norm.weight", s.d, 1.0f);
  w.vec("enc.after_norm.bias", s.d);
  for (int i = 0; i < s.tp_blocks; ++i) write_block(w, "enc.tp_encoders." + std::to_string(i), s.d, s);
  w.vec("enc.tp_norm.weight", s.d, 1.0f);
  w.vec("enc.tp_norm.bias", s.d);
}

}  // namespace bench::bench_model::sanm
