// A funasr_nano model of a large shape, built at run time with random F16 weights and
// loaded through the engine as the application loads it: hop 160, LFR frames of 6
// filterbank frames, the low frame rate (480 ms of audio per audio token) and 40960
// decoder positions; the other sizes are placeholders (80 mel bins stacked 7 wide,
// encoder width 512 with 20 SAN-M layers, a two-layer adaptor, decoder width 1024 with
// 12 layers, 8 query and 4 key-value heads of 128, feed-forward 3072, a 32768-piece
// vocabulary). Each case decodes 10 s or 60 s of synthetic audio with 2 or 8 threads.
//
// The weights are not trained, so the answer never ends by itself: every run decodes
// the whole 256-token budget and ends as truncated. Counters: RTF (run time / audio
// time), encode_ms, decode_ms, ms_per_token (decoder time / 256), tokens (256) and
// peak_MiB. OpenMP workers wait as the
// program's do (base/openmp_waiting.h) unless the caller chose otherwise.
//
//   bench/funasr_nano_bench --benchmark_filter='FunAsrNano/seconds:10/threads:2'
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/audio_encoder_layer_shape.h"
#include "bench/audio_lm_shape.h"
#include "bench/engine_bench.h"
#include "bench/sanm_encoder_shape.h"
#include "bench/streamed_model_writer.h"
#include "bench/family_bench.h"
#include "transcribe.h"

namespace {

using bench::bench_model::ModelWriter;

constexpr int kMels = 80, kLfrM = 7, kLfrN = 6;
constexpr int kEncBlocks = 20, kTpBlocks = 0, kEncD = 512, kEncHeads = 4, kEncFf = 2048, kKernel = 11;
constexpr int kAdaptorBlocks = 2, kPreFfn = 2048, kBlockFfn = 2048;
constexpr int kDecLayers = 12, kHidden = 1024, kHeads = 8, kKvHeads = 4, kHeadDim = 128, kDecFf = 3072;
constexpr int kVocab = 32768, kPositions = 40960;
constexpr int kBudget = 256;

void write_keys(gguf_context* g) {
  const bench::bench_model::Keys k{g};
  // The chat words whole, then the special pieces at the end.
  const bench::bench_model::BpeVocab v = bench::bench_model::bpe_vocab(kVocab, {"system", "user", "assistant"},
                                                                       {"<|endoftext|>", "<|im_start|>", "<|im_end|>"});
  const std::string q = "stt.funasr_nano.";
  k.str("general.architecture", "funasr_nano");
  k.u32(q + "encoder.n_blocks", kEncBlocks);
  k.u32(q + "encoder.tp_blocks", kTpBlocks);
  k.u32(q + "encoder.d_model", kEncD);
  k.u32(q + "encoder.d_input", kMels * kLfrM);
  k.u32(q + "encoder.n_heads", kEncHeads);
  k.u32(q + "encoder.d_ff", kEncFf);
  k.u32(q + "encoder.kernel_size", kKernel);
  k.u32(q + "encoder.sanm_shift", 0);
  k.str(q + "encoder.attention_type", "sanm");
  k.u32(q + "adaptor.n_blocks", kAdaptorBlocks);
  k.u32(q + "adaptor.encoder_dim", kEncD);
  k.u32(q + "adaptor.llm_dim", kHidden);
  k.u32(q + "adaptor.pre_ffn_dim", kPreFfn);
  k.u32(q + "adaptor.block_ffn_dim", kBlockFfn);
  k.u32(q + "adaptor.n_heads", 8);
  k.u32(q + "adaptor.d_head", kHidden / 8);
  k.f32(q + "adaptor.layer_norm_eps", 1e-5f);
  k.str(q + "adaptor.activation", "relu");
  k.u32(q + "adaptor.downsample_rate", 1);
  bench::bench_model::write_lm_keys(k, q + "decoder.",
                                    {kDecLayers, kHidden, kDecFf, kHeads, kKvHeads, kHeadDim, 1e-6f, 1000000.0f,
                                     kPositions, kVocab, "activation", "silu"});
  bench::bench_model::write_bpe_keys(k, "qwen2", v);
  k.u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(v.first_special));
  bench::bench_model::write_stft_keys(k, {"kaldi_fbank_lfr", kMels, 512, "hamming", "none"});
  k.str("stt.frontend.fbank_style", "kaldi_htk");
  k.f32("stt.frontend.dither", 0.0f);
  k.u32("stt.frontend.lfr_m", kLfrM);
  k.u32("stt.frontend.lfr_n", kLfrN);
}

void add_tensors(ModelWriter& w) {
  const int64_t d = kEncD, h = kHidden, fd = kDecFf, hd = kHeadDim;
  // The memory kernel's values as ModelWriter::weight draws them for a fan-in of kKernel.
  const bench::bench_model::Fill fsmn{std::sqrt(3.0f / kKernel), 0.0f};
  bench::bench_model::sanm::write_encoder(w, {int64_t{kMels} * kLfrM, d, kEncFf, kKernel, kEncBlocks, kTpBlocks, fsmn});
  w.weight("adaptor.linear1.weight", {d, kPreFfn});
  w.vec("adaptor.linear1.bias", kPreFfn);
  w.weight("adaptor.linear2.weight", {kPreFfn, h});
  w.vec("adaptor.linear2.bias", h);
  for (int l = 0; l < kAdaptorBlocks; ++l) {
    bench::bench_model::audio_lm::write_enc_layer(w, "adaptor.blocks." + std::to_string(l) + ".", h, kBlockFfn);
  }
  bench::bench_model::audio_lm::write_lm(w, "dec.layers.", kDecLayers, h, hd * kHeads, hd * kKvHeads, fd, kVocab, hd);
}

}  // namespace

int main(int argc, char** argv) {
  // Untrained weights never end the answer, so every run decodes the whole budget.
  return bench::bench_engine::audio_bench_main(argc, argv, "FunAsrNano",
                                               {"murmel_funasr_nano_bench.gguf", write_keys, add_tensors},
                                               bench::bench_engine::whole_budget(kBudget), {10, 60});
}
