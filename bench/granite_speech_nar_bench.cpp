// A granite_speech_nar model of a large shape, built at run time with random F16 weights
// and loaded through the engine as the application loads it: projector windows of 15
// encoder frames giving 3 audio tokens each (downsample 5, 100 ms per audio token) and
// hop 160; the other sizes are placeholders (80 mel bins stacked in pairs, encoder width
// 512 with 10 layers of 8 heads over blocks of 200 frames, layers 5 and 10 captured, a
// BPE head over the vocabulary, a two-layer projector of width 1024, language model
// width 1024 with 12 layers, 16 query and 4 key-value heads of 64, feed-forward 4096, a
// 32768-piece vocabulary, 4096 positions). Each case decodes 10 s or 60 s of synthetic
// audio with 2 or 8 threads: one encoder, projector and language-model pass, no loop.
// Counters: RTF (run time / audio time), encode_ms, decode_ms (the language-model pass),
// tokens (the published text's words) and peak_MiB. OpenMP workers wait as the
// program's do (base/openmp_waiting.h) unless the caller chose otherwise.
//
//   bench/granite_speech_nar_bench --benchmark_filter='GraniteSpeechNar/seconds:10/threads:2'
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/family_bench.h"
#include "bench/audio_lm_shape.h"
#include "bench/engine_bench.h"
#include "bench/granite_encoder_shape.h"
#include "bench/streamed_model_writer.h"
#include "engine/families/granite_nar/model.h"
#include "transcribe.h"

namespace {

using bench::bench_model::ModelWriter;
using bench::bench_model::granite::kEncoder;
using bench::bench_model::granite::write_linear;
using bench::bench_model::granite::write_norm;

constexpr int kBlock = 15, kDownsample = 5, kPool = 4;
constexpr int kPrjLayers = 2, kPrjHidden = 1024, kMlpRatio = 4, kPrjHeads = 16;
constexpr int kDecLayers = 12, kHidden = 1024, kHeads = 16, kKvHeads = 4, kHeadDim = 64, kDecFf = 4096;
constexpr int kVocab = 32768, kPositions = 4096;
const std::vector<int32_t> kLayers = {5, 10};

void write_keys(gguf_context* g) {
  const bench::bench_model::Keys k{g};
  const bench::bench_model::BpeVocab v = bench::bench_model::bpe_vocab(kVocab, {}, {"<|end_of_text|>"});
  const std::string q = "stt.granite_nar.";
  k.str("general.architecture", "granite_speech_nar");
  bench::bench_model::granite::write_encoder_keys(g, q, kEncoder);
  k.u32(q + "encoder.bpe_output_dim", kVocab + 1);
  k.u32(q + "encoder.bpe_pool_window", kPool);
  k.u32(q + "encoder.bpe_blank_id", 0);
  k.u32(q + "encoder.self_cond_layer", kEncoder.layers / 2);
  gguf_set_arr_data(g, (q + "encoder.layer_indices").c_str(), GGUF_TYPE_INT32, kLayers.data(), kLayers.size());
  k.u32(q + "projector.n_layers", kPrjLayers);
  k.u32(q + "projector.hidden", kPrjHidden);
  k.u32(q + "projector.mlp_ratio", kMlpRatio);
  k.u32(q + "projector.n_heads", kPrjHeads);
  k.u32(q + "projector.encoder_dim", kEncoder.hidden);
  k.u32(q + "projector.num_encoder_layers", static_cast<uint32_t>(kLayers.size()));
  k.u32(q + "projector.block_size", kBlock);
  k.u32(q + "projector.downsample_rate", kDownsample);
  k.u32(q + "projector.llm_dim", kHidden);
  k.f32(q + "projector.layernorm_eps", 1e-6f);
  k.u32(q + "text.n_layers", kDecLayers);
  k.u32(q + "text.hidden", kHidden);
  k.u32(q + "text.intermediate", kDecFf);
  k.u32(q + "text.n_heads", kHeads);
  k.u32(q + "text.n_kv_heads", kKvHeads);
  k.u32(q + "text.head_dim", kHeadDim);
  k.str(q + "text.hidden_act", "silu");
  k.f32(q + "text.rms_norm_eps", 1e-5f);
  k.f32(q + "text.rope_theta", 10000.0f);
  k.u32(q + "text.max_position_embeddings", kPositions);
  k.u32(q + "text.vocab_size", kVocab);
  k.f32(q + "text.embedding_multiplier", 12.0f);
  k.f32(q + "text.logits_scaling", 8.0f);
  k.f32(q + "text.attention_multiplier", 0.015625f);
  k.f32(q + "text.residual_multiplier", 0.22f);
  k.u32(q + "text.bos_id", 0);
  k.u32(q + "text.eos_id", kVocab - 1);
  k.u32(q + "text.pad_id", 0);
  bench::bench_model::write_bpe_keys(k, "granite", v);
  k.u32("tokenizer.ggml.eos_token_id", kVocab - 1);
  bench::bench_model::write_stft_keys(k, {"mel", kEncoder.mels, 512, "hann_periodic", "per_utterance"});
}

void add_tensors(ModelWriter& w) {
  const int64_t H = kEncoder.hidden, P = kPrjHidden, D = kHidden;
  const int64_t L = static_cast<int64_t>(kLayers.size());
  bench::bench_model::granite::write_encoder_head(w, kEncoder);
  write_linear(w, "enc.ctc_bpe", H, kVocab + 1);
  bench::bench_model::granite::write_encoder_blocks(w, kEncoder, transcribe::granite_nar::kEncBlockNames);
  write_linear(w, "prj.layer_projector", H * L, P);
  write_norm(w, "prj.out_norm", P);
  write_linear(w, "prj.out_linear", P, D);
  w.weight("prj.query", {P, kBlock / kDownsample, 1});
  w.weight("prj.window_positions", {P, kBlock, 1});
  for (int64_t i = 0; i < L; ++i) write_norm(w, "prj.layer_norms." + std::to_string(i), H);
  for (int l = 0; l < kPrjLayers; ++l) {
    const std::string b = "prj.blocks." + std::to_string(l) + ".";
    write_norm(w, b + "norm_attn", P);
    write_norm(w, b + "norm_ffn", P);
    for (const char* n : {"cross_attn_q", "cross_attn_k", "cross_attn_v", "cross_attn_o"}) write_linear(w, b + n, P, P);
    write_linear(w, b + "ffn_fc1", P, P * kMlpRatio);
    write_linear(w, b + "ffn_fc2", P * kMlpRatio, P);
  }
  bench::bench_model::audio_lm::write_lm(w, "dec.blocks.", kDecLayers, D, kHeads * kHeadDim, kKvHeads * kHeadDim,
                                         kDecFf, kVocab);
}

}  // namespace

int main(int argc, char** argv) {
  return bench::bench_engine::audio_bench_main(
      argc, argv, "GraniteSpeechNar", {"murmel_granite_speech_nar_bench.gguf", write_keys, add_tensors},
      [](transcribe_status, transcribe_session* s) { return bench::bench_engine::word_count(s); }, {10, 60});
}
