// A qwen3_asr model of a large shape, built at run time with random F16 weights and
// loaded through the engine as the application loads it: 128 mel bins, 480 convolution
// channels and decoder heads of 128 (rotary sections 24/20/20); the other sizes are
// placeholders (encoder width 512, 12 layers, 8 heads, feed-forward 2048; decoder width
// 1024, 12 layers, 8 query and 4 key-value heads, feed-forward 3072, a 32768-piece
// vocabulary). Each case decodes 10 s or 60 s of synthetic audio with 2 or 8 threads.
//
// The weights are not trained, so the answer never ends by itself: every run decodes
// the whole 256-token budget and ends as truncated. Counters: RTF (run time / audio
// time), encode_ms, decode_ms, ms_per_token (decoder time / 256), tokens (256) and
// peak_MiB. OpenMP workers wait as the
// program's do (base/openmp_waiting.h) unless the caller chose otherwise.
//
//   bench/qwen3_asr_bench --benchmark_filter='Qwen3Asr/seconds:10/threads:2'
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/audio_encoder_layer_shape.h"
#include "bench/audio_lm_shape.h"
#include "bench/engine_bench.h"
#include "bench/streamed_model_writer.h"
#include "bench/family_bench.h"
#include "transcribe.h"

namespace {

using bench::bench_model::Fill;
using bench::bench_model::ModelWriter;

constexpr int kMels = 128, kChannels = 480, kNWindow = 50;
constexpr int kEncLayers = 12, kEncD = 512, kEncHeads = 8, kEncFf = 2048;
constexpr int kDecLayers = 12, kHidden = 1024, kHeads = 8, kKvHeads = 4, kHeadDim = 128, kDecFf = 3072;
constexpr int kVocab = 32768, kPositions = 65536;
constexpr int kBudget = 256;

void write_keys(gguf_context* g) {
  const bench::bench_model::Keys k{g};
  // The chat words whole, then the special pieces at the end.
  const bench::bench_model::BpeVocab v =
      bench::bench_model::bpe_vocab(kVocab, {"system", "user", "assistant", "language", " English"},
                                    {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "<asr_text>", "<|audio_start|>",
                                     "<|audio_pad|>", "<|audio_end|>"});
  const uint32_t eos = static_cast<uint32_t>(v.first_special);
  const std::string q = "stt.qwen3_asr.";
  k.str("general.architecture", "qwen3_asr");
  k.u32(q + "encoder.n_layers", kEncLayers);
  k.u32(q + "encoder.d_model", kEncD);
  k.u32(q + "encoder.n_heads", kEncHeads);
  k.u32(q + "encoder.ffn_dim", kEncFf);
  k.u32(q + "encoder.num_mel_bins", kMels);
  k.u32(q + "encoder.downsample_hidden", kChannels);
  k.u32(q + "encoder.output_dim", kHidden);
  k.u32(q + "encoder.max_source_positions", 1500);
  k.u32(q + "encoder.n_window", kNWindow);
  k.u32(q + "encoder.n_window_infer", 400);
  k.u32(q + "encoder.conv_chunksize", 500);
  k.str(q + "encoder.activation", "gelu");
  bench::bench_model::write_lm_keys(
      k, q + "decoder.",
      {kDecLayers, kHidden, kDecFf, kHeads, kKvHeads, kHeadDim, 1e-6f, 1000000.0f, kPositions, kVocab});
  k.u32(q + "decoder.rope_mrope_section_t", 24);
  k.u32(q + "decoder.rope_mrope_section_h", 20);
  k.u32(q + "decoder.rope_mrope_section_w", 20);
  k.u32(q + "audio_token_id", eos + 5);
  k.u32(q + "audio_start_token_id", eos + 4);
  k.u32(q + "audio_end_token_id", eos + 6);
  bench::bench_model::write_bpe_keys(k, "qwen2", v);
  k.u32("tokenizer.ggml.eos_token_id", eos);
  bench::bench_model::write_stft_keys(k, {"mel", kMels, 400, "hann_periodic", "none"});
  bench::bench_model::write_plain_mel_range_keys(k);
}

void add_tensors(ModelWriter& w) {
  const int64_t c = kChannels, d = kEncD, f = kEncFf, h = kHidden, fd = kDecFf, hd = kHeadDim;
  const int64_t m3 = (((kMels + 1) / 2 + 1) / 2 + 1) / 2;  // mel rows after three stride-2 convolutions
  // The convolutions run in F32.
  w.weight("enc.conv.0.weight", {3, 3, 1, c}, GGML_TYPE_F32);
  w.weight("enc.conv.1.weight", {3, 3, c, c}, GGML_TYPE_F32);
  w.weight("enc.conv.2.weight", {3, 3, c, c}, GGML_TYPE_F32);
  for (const char* i : {"0", "1", "2"}) w.vec(std::string("enc.conv.") + i + ".bias", c);
  w.weight("enc.conv_out.weight", {c * m3, d});
  for (int l = 0; l < kEncLayers; ++l) {
    bench::bench_model::audio_lm::write_enc_layer(w, "enc.blocks." + std::to_string(l) + ".", d, f);
  }
  w.vec("enc.ln_post.weight", d, 1.0f);
  w.vec("enc.ln_post.bias", d);
  w.weight("enc.proj1.weight", {d, d});
  w.vec("enc.proj1.bias", d);
  w.weight("enc.proj2.weight", {d, h});
  w.vec("enc.proj2.bias", h);
  bench::bench_model::audio_lm::write_lm(w, "dec.blocks.", kDecLayers, h, hd * kHeads, hd * kKvHeads, fd, kVocab, hd);
}

}  // namespace

int main(int argc, char** argv) {
  // Untrained weights never end the answer, so every run decodes the whole budget.
  return bench::bench_engine::audio_bench_main(argc, argv, "Qwen3Asr",
                                               {"murmel_qwen3_asr_bench.gguf", write_keys, add_tensors},
                                               bench::bench_engine::whole_budget(kBudget), {10, 60});
}
