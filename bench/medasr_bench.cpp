// The medasr family at its usual shape where the format fixes it (hop 160 at 16 kHz,
// subsampling kernel 3) and at stand-in sizes otherwise: width 512, 8 heads,
// feed-forward 2048, convolution kernel 11, 16 layers, 128 mels, 512 classes. F16
// matrices, F32 norms and tables; deterministic weights in a temporary file, loaded on
// the CPU.
//
// Run: real-time factor of 10 s and 30 s (the single run keeps the backend's own thread
// count, so the session's 2 or 8 matter only to the features). Batch: four 10 s
// utterances as one padded batch against four single runs, at 2 and 8 threads.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/ctc_encoder_bench.h"
#include "bench/family_bench.h"
#include "bench/streamed_model_writer.h"
#include "engine/core/registry.h"
#include "engine/families/medasr/model.h"
#include "transcribe.h"

namespace {

constexpr int kMels = 128, kH = 512, kHeads = 8, kFf = 2048, kKernel = 11, kLayers = 16, kVocab = 512;

void write_model(bench::bench_model::ModelWriter& w) {
  gguf_context* g = w.gguf();
  gguf_set_val_str(g, "general.architecture", "medasr");
  const bench::bench_model::Keys k{g};
  const std::string e = "stt.medasr.encoder.";
  k.u32(e + "n_layers", kLayers);
  k.u32(e + "hidden", kH);
  k.u32(e + "n_heads", kHeads);
  k.u32(e + "n_kv_heads", kHeads);
  k.u32(e + "head_dim", kH / kHeads);
  k.u32(e + "intermediate", kFf);
  k.str(e + "hidden_act", "silu");
  k.u32(e + "conv_kernel", kKernel);
  k.f32(e + "conv_residual_w0", 1.0f);
  k.f32(e + "conv_residual_w1", 1.0f);
  k.f32(e + "ff_residual_w0", 1.0f);
  k.f32(e + "ff_residual_w1", 0.5f);
  k.f32(e + "layer_norm_eps", 1e-6f);
  k.u32(e + "max_pos_emb", 1500);
  k.f32(e + "batch_norm_momentum", 0.01f);
  k.f32(e + "rope_theta", 10000.0f);
  k.str(e + "rope_type", "default");
  k.u32(e + "num_mel_bins", kMels);
  k.u32(e + "sub_kernel", 3);
  k.u32(e + "sub_stride", 2);
  k.u32(e + "sub_channels", kH);
  k.u32(e + "sub_n_layers", 2);
  k.u32("stt.medasr.ctc.vocab_size", kVocab);
  k.u32("stt.medasr.ctc.blank_id", 0);
  bench::bench_model::write_stft_keys(k, {"log_mel", kMels, 512, "none", "none"});
  for (const char* key : {"stt.frontend.pad_mode", "stt.frontend.mel_norm"}) {
    k.str(key, "none");
  }
  k.f32("stt.frontend.log_clamp_min", 1e-5f);
  k.f32("stt.frontend.mel_lower_hz", 125.0f);
  k.f32("stt.frontend.mel_upper_hz", 7500.0f);
  bench::ctc_bench::write_numbered_pieces(g, kVocab);

  w.tensor("frontend.mel_filterbank", GGML_TYPE_F32, {kMels, 257}, {0.01f, 0.01f});
  w.vec("frontend.window", 400, 0.5f);
  w.weight("enc.subsampling.dense_0.weight", {kMels, kH});
  w.vec("enc.subsampling.dense_0.bias", kH);
  w.weight("enc.subsampling.conv_0.weight", {3, kH, kH});
  w.vec("enc.subsampling.conv_0.bias", kH);
  w.weight("enc.subsampling.conv_1.weight", {3, kH, kH});
  w.vec("enc.subsampling.conv_1.bias", kH);
  w.weight("enc.subsampling.dense_1.weight", {kH, kH});
  w.vec("enc.subsampling.dense_1.bias", kH);
  for (int l = 0; l < kLayers; ++l) {
    const std::string p = "enc.blocks." + std::to_string(l) + ".";
    w.vec(p + "norm_ff1.weight", kH, 1.0f);
    w.weight(p + "ff1_up.weight", {kH, kFf});
    w.weight(p + "ff1_down.weight", {kFf, kH});
    w.vec(p + "norm_attn.weight", kH, 1.0f);
    for (const char* a : {"attn_q", "attn_k", "attn_v", "attn_o"}) w.weight(p + a + ".weight", {kH, kH});
    w.vec(p + "norm_conv.weight", kH, 1.0f);
    w.weight(p + "conv_pointwise1.weight", {1, kH, 2 * kH});
    w.weight(p + "conv_depthwise.weight", {kKernel, 1, kH});
    w.weight(p + "conv_pointwise2.weight", {1, kH, kH});
    w.vec(p + "conv_bn.weight", kH, 1.0f);
    w.vec(p + "conv_bn.bias", kH);
    w.vec(p + "conv_bn.running_mean", kH);
    w.vec(p + "conv_bn.running_var", kH, 1.0f);
    w.vec(p + "norm_ff2.weight", kH, 1.0f);
    w.weight(p + "ff2_up.weight", {kH, kFf});
    w.weight(p + "ff2_down.weight", {kFf, kH});
    w.vec(p + "norm_post.weight", kH, 1.0f);
  }
  w.vec("enc.out_norm.weight", kH, 1.0f);
  w.weight("ctc.proj.weight", {1, kH, kVocab});
  w.vec("ctc.proj.bias", kVocab);
}

}  // namespace

int main(int argc, char** argv) {
  return bench::ctc_bench::main(argc, argv, "medasr", write_model, transcribe::medasr::arch);
}
