#pragma once
// The block-attention conformer encoder both granite benchmarks write, as
// granite::read_encoder_hparams and granite::find_encoder look it up: its keys under
// "<prefix>encoder.", its input projection and CTC head, and its layers with the parts
// named as the family's loader names them. Linears and norms carry biases; weights are
// F16, norms ones, biases zeros.
#include <cstdint>
#include <string>

#include "bench/streamed_model_writer.h"
#include "engine/families/granite/model.h"
#include "gguf.h"

namespace bench::bench_model::granite {

// The encoder's sizes: mel bins (stacked in pairs at the input), layers, width, heads,
// feed-forward multiple, convolution kernel and expansion, relative positions, block
// length and CTC classes.
struct EncoderShape {
  int mels = 0;
  int layers = 0;
  int hidden = 0;
  int heads = 0;
  int ff_mult = 0;
  int kernel = 0;
  int conv_exp = 0;
  int max_pos = 0;
  int context = 0;
  int ctc = 0;
};

// The encoder both benchmarks carry (placeholder sizes): 80 mel bins, width 512 with 10
// layers of 8 heads over blocks of 200 frames, feed-forward 4x, kernel 15, convolution
// 2x, 512 relative positions, 256 CTC classes.
inline constexpr EncoderShape kEncoder{.mels = 80,
                                       .layers = 10,
                                       .hidden = 512,
                                       .heads = 8,
                                       .ff_mult = 4,
                                       .kernel = 15,
                                       .conv_exp = 2,
                                       .max_pos = 512,
                                       .context = 200,
                                       .ctc = 256};

inline void write_encoder_keys(gguf_context* g, const std::string& prefix, const EncoderShape& e) {
  const auto u32 = [&](const char* tail, int x) {
    gguf_set_val_u32(g, (prefix + "encoder." + tail).c_str(), static_cast<uint32_t>(x));
  };
  u32("n_layers", e.layers);
  u32("hidden", e.hidden);
  u32("n_heads", e.heads);
  u32("head_dim", e.hidden / e.heads);
  u32("input_dim", 2 * e.mels);
  u32("output_dim", e.ctc);
  u32("feedforward_mult", e.ff_mult);
  u32("conv_kernel_size", e.kernel);
  u32("conv_expansion", e.conv_exp);
  u32("max_pos_emb", e.max_pos);
  u32("context_size", e.context);
}

inline void write_norm(ModelWriter& w, const std::string& p, int64_t n) {
  w.vec(p + ".weight", n, 1.0f);
  w.vec(p + ".bias", n);
}

inline void write_linear(ModelWriter& w, const std::string& p, int64_t in, int64_t out) {
  w.weight(p + ".weight", {in, out});
  w.vec(p + ".bias", out);
}

// "enc.input_linear", "enc.ctc_proj" and "enc.ctc_bypass".
inline void write_encoder_head(ModelWriter& w, const EncoderShape& e) {
  write_linear(w, "enc.input_linear", 2 * e.mels, e.hidden);
  write_linear(w, "enc.ctc_proj", e.hidden, e.ctc);
  write_linear(w, "enc.ctc_bypass", e.ctc, e.hidden);
}

// Every "enc.blocks.<l>." layer.
inline void write_encoder_blocks(ModelWriter& w, const EncoderShape& e, const transcribe::granite::EncBlockNames& n) {
  const int64_t H = e.hidden, F = H * e.ff_mult, C = H * e.conv_exp;
  for (int l = 0; l < e.layers; ++l) {
    const std::string b = "enc.blocks." + std::to_string(l) + ".";
    for (const char* norm : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_post"}) write_norm(w, b + norm, H);
    write_linear(w, b + n("ff1", "up"), H, F);
    write_linear(w, b + n("ff1", "down"), F, H);
    write_linear(w, b + n("ff2", "up"), H, F);
    write_linear(w, b + n("ff2", "down"), F, H);
    w.weight(b + n("attn", "q") + ".weight", {H, H});
    w.weight(b + n("attn", "kv") + ".weight", {H, 2 * H});
    write_linear(w, b + n("attn", "out"), H, H);
    w.weight(b + n("attn", "rel_pos_emb") + ".weight", {H / e.heads, 2 * int64_t{e.max_pos} + 1});
    w.weight(b + n("conv", "pointwise1") + ".weight", {1, H, 2 * C});
    w.vec(b + n("conv", "pointwise1") + ".bias", 2 * C);
    w.weight(b + n("conv", "depthwise") + ".weight", {e.kernel, 1, C});
    w.vec(b + n("conv", "bn") + ".weight", C, 1.0f);
    w.vec(b + n("conv", "bn") + ".bias", C);
    w.vec(b + n("conv", "bn") + ".running_mean", C);
    w.vec(b + n("conv", "bn") + ".running_var", C, 1.0f);
    w.weight(b + n("conv", "pointwise2") + ".weight", {1, C, H});
    w.vec(b + n("conv", "pointwise2") + ".bias", H);
  }
}

}  // namespace bench::bench_model::granite
