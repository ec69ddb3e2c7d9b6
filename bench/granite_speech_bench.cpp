// A granite_speech model of a large shape, built at run time with random F16 weights and
// loaded through the engine as the application loads it: windows of 15 encoder frames
// giving 3 audio tokens each (downsample 5), hop 160 and 4096 decoder positions; the
// other sizes are placeholders (80 mel bins stacked in pairs, encoder width 512 with 10
// layers of 8 heads over blocks of 200 frames and layer 5's output concatenated, a
// two-layer Q-Former of width 1024, decoder width 1024 with 12 layers, 16 query and 4
// key-value heads of 64, feed-forward 4096, a 32768-piece vocabulary). Each case
// decodes 10 s or 60 s of synthetic audio with 2 or 8 threads.
//
// The weights are not trained, so the answer never ends by itself: every run decodes
// the whole 256-token budget and ends as truncated. Counters: RTF (run time / audio
// time), encode_ms, decode_ms (the prefill), tokens (256) and peak_MiB. OpenMP workers wait as the
// program's do (base/openmp_waiting.h) unless the caller chose otherwise.
//
//   bench/granite_speech_bench --benchmark_filter='GraniteSpeech/seconds:10/threads:2'
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/family_bench.h"
#include "bench/audio_lm_shape.h"
#include "bench/engine_bench.h"
#include "bench/granite_encoder_shape.h"
#include "bench/streamed_model_writer.h"
#include "transcribe.h"

namespace {

using bench::bench_model::ModelWriter;
using bench::bench_model::granite::kEncoder;
using bench::bench_model::granite::write_linear;
using bench::bench_model::granite::write_norm;

constexpr int kWindow = 15, kDownsample = 5, kCatLayer = 5;
constexpr int kPrjLayers = 2, kPrjHidden = 1024, kPrjInter = 4096, kPrjHeads = 16;
constexpr int kDecLayers = 12, kHidden = 1024, kHeads = 16, kKvHeads = 4, kHeadDim = 64, kDecFf = 4096;
constexpr int kVocab = 32768, kPositions = 4096;

void write_keys(gguf_context* g) {
  const bench::bench_model::Keys k{g};
  // The plain prompt's role words whole, then the special pieces at the end.
  const bench::bench_model::BpeVocab v = bench::bench_model::bpe_vocab(
      kVocab, {"USER", "ASSISTANT"},
      {"<|audio|>", "<|end_of_text|>", "<|pad|>", "<|start_of_role|>", "<|end_of_role|>"});
  const std::string q = "stt.granite.";
  k.str("general.architecture", "granite_speech");
  bench::bench_model::granite::write_encoder_keys(g, q, kEncoder);
  const int32_t cat[] = {kCatLayer};
  gguf_set_arr_data(g, (q + "encoder.cat_hidden_layers").c_str(), GGUF_TYPE_INT32, cat, 1);
  k.u32(q + "projector.n_layers", kPrjLayers);
  k.u32(q + "projector.hidden", kPrjHidden);
  k.u32(q + "projector.intermediate", kPrjInter);
  k.u32(q + "projector.n_heads", kPrjHeads);
  k.u32(q + "projector.encoder_hidden_size", 2 * kEncoder.hidden);
  k.u32(q + "projector.cross_attn_frequency", 1);
  k.str(q + "projector.hidden_act", "gelu");
  k.f32(q + "projector.layer_norm_eps", 1e-12f);
  k.u32(q + "projector.max_pos_emb", 2048);
  k.str(q + "projector.position_embedding_type", "absolute");
  bench::bench_model::write_lm_keys(
      k, q + "decoder.",
      {kDecLayers, kHidden, kDecFf, kHeads, kKvHeads, kHeadDim, 1e-5f, 10000.0f, kPositions, kVocab});
  k.f32(q + "decoder.embedding_multiplier", 12.0f);
  k.f32(q + "decoder.logits_scaling", 8.0f);
  k.f32(q + "decoder.attention_multiplier", 0.015625f);
  k.f32(q + "decoder.residual_multiplier", 0.22f);
  k.u32(q + "audio_token_id", kVocab - 5);
  k.u32(q + "downsample_rate", kDownsample);
  k.u32(q + "window_size", kWindow);
  bench::bench_model::write_bpe_keys(k, "granite", v);
  k.u32("tokenizer.ggml.eos_token_id", kVocab - 4);
  bench::bench_model::write_stft_keys(k, {"mel", kEncoder.mels, 512, "hann_periodic", "per_utterance"});
  bench::bench_model::write_plain_mel_range_keys(k);
}

void add_tensors(ModelWriter& w) {
  const int64_t E = 2 * kEncoder.hidden, Q = kPrjHidden, D = kHidden;
  bench::bench_model::granite::write_encoder_head(w, kEncoder);
  bench::bench_model::granite::write_encoder_blocks(w, kEncoder, transcribe::granite::kEncBlockNames);
  w.weight("proj.query", {Q, 3, 1});
  write_linear(w, "proj.linear", Q, D);
  write_norm(w, "proj.qformer.final_norm", Q);
  for (int l = 0; l < kPrjLayers; ++l) {
    const std::string b = "proj.qformer.blocks." + std::to_string(l) + ".";
    for (const char* n : {"self_attn.q", "self_attn.k", "self_attn.v", "self_attn.out", "cross_attn.q",
                          "cross_attn.out"}) {
      write_linear(w, b + n, Q, Q);
    }
    write_linear(w, b + "cross_attn.k", E, Q);
    write_linear(w, b + "cross_attn.v", E, Q);
    for (const char* n : {"norm_self_attn", "norm_cross_attn", "norm_ffn"}) write_norm(w, b + n, Q);
    write_linear(w, b + "ffn.up", Q, kPrjInter);
    write_linear(w, b + "ffn.down", kPrjInter, Q);
  }
  bench::bench_model::audio_lm::write_lm(w, "dec.blocks.", kDecLayers, D, kHeads * kHeadDim, kKvHeads * kHeadDim,
                                         kDecFf, kVocab);
  w.weight("dec.output.weight", {D, kVocab});
}

}  // namespace

int main(int argc, char** argv) {
  // Untrained weights never end the answer, so every run decodes the whole budget.
  return bench::bench_engine::audio_bench_main(
      argc, argv, "GraniteSpeech", {"murmel_granite_speech_bench.gguf", write_keys, add_tensors},
      bench::bench_engine::whole_budget(transcribe::granite::kOutputBudget), {10, 60});
}
