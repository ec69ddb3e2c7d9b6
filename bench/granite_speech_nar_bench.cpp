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

#include "bench/audio_lm_shape.h"
#include "bench/engine_bench.h"
#include "bench/granite_encoder_shape.h"
#include "bench/streamed_model_writer.h"
#include "engine/core/byte_level_testutil.h"
#include "engine/families/granite_nar/model.h"
#include "transcribe.h"

namespace {

using bench_model::ModelWriter;
using bench_model::granite::kEncoder;
using bench_model::granite::write_linear;
using bench_model::granite::write_norm;

constexpr int kBlock = 15, kDownsample = 5, kPool = 4;
constexpr int kPrjLayers = 2, kPrjHidden = 1024, kMlpRatio = 4, kPrjHeads = 16;
constexpr int kDecLayers = 12, kHidden = 1024, kHeads = 16, kKvHeads = 4, kHeadDim = 64, kDecFf = 4096;
constexpr int kVocab = 32768, kPositions = 4096;
const std::vector<int32_t> kLayers = {5, 10};

using transcribe::testutil::byte_chars;
using transcribe::testutil::byte_level;

void write_keys(gguf_context* g) {
  const auto u32 = [g](const std::string& k, uint32_t x) { gguf_set_val_u32(g, k.c_str(), x); };
  const auto f32 = [g](const std::string& k, float x) { gguf_set_val_f32(g, k.c_str(), x); };
  const auto str = [g](const std::string& k, const char* x) { gguf_set_val_str(g, k.c_str(), x); };
  std::vector<std::string> pieces = byte_chars();
  while (pieces.size() < kVocab - 1) pieces.push_back(byte_level(" w") + std::to_string(pieces.size()));
  pieces.push_back("<|end_of_text|>");
  std::vector<const char*> ptrs;
  for (const auto& p : pieces) ptrs.push_back(p.c_str());
  const std::string q = "stt.granite_nar.";
  str("general.architecture", "granite_speech_nar");
  bench_model::granite::write_encoder_keys(g, q, kEncoder);
  u32(q + "encoder.bpe_output_dim", kVocab + 1);
  u32(q + "encoder.bpe_pool_window", kPool);
  u32(q + "encoder.bpe_blank_id", 0);
  u32(q + "encoder.self_cond_layer", kEncoder.layers / 2);
  gguf_set_arr_data(g, (q + "encoder.layer_indices").c_str(), GGUF_TYPE_INT32, kLayers.data(), kLayers.size());
  u32(q + "projector.n_layers", kPrjLayers);
  u32(q + "projector.hidden", kPrjHidden);
  u32(q + "projector.mlp_ratio", kMlpRatio);
  u32(q + "projector.n_heads", kPrjHeads);
  u32(q + "projector.encoder_dim", kEncoder.hidden);
  u32(q + "projector.num_encoder_layers", static_cast<uint32_t>(kLayers.size()));
  u32(q + "projector.block_size", kBlock);
  u32(q + "projector.downsample_rate", kDownsample);
  u32(q + "projector.llm_dim", kHidden);
  f32(q + "projector.layernorm_eps", 1e-6f);
  u32(q + "text.n_layers", kDecLayers);
  u32(q + "text.hidden", kHidden);
  u32(q + "text.intermediate", kDecFf);
  u32(q + "text.n_heads", kHeads);
  u32(q + "text.n_kv_heads", kKvHeads);
  u32(q + "text.head_dim", kHeadDim);
  str(q + "text.hidden_act", "silu");
  f32(q + "text.rms_norm_eps", 1e-5f);
  f32(q + "text.rope_theta", 10000.0f);
  u32(q + "text.max_position_embeddings", kPositions);
  u32(q + "text.vocab_size", kVocab);
  f32(q + "text.embedding_multiplier", 12.0f);
  f32(q + "text.logits_scaling", 8.0f);
  f32(q + "text.attention_multiplier", 0.015625f);
  f32(q + "text.residual_multiplier", 0.22f);
  u32(q + "text.bos_id", 0);
  u32(q + "text.eos_id", kVocab - 1);
  u32(q + "text.pad_id", 0);
  str("tokenizer.ggml.model", "gpt2");
  str("tokenizer.ggml.pre", "granite");
  gguf_set_arr_str(g, "tokenizer.ggml.tokens", ptrs.data(), ptrs.size());
  u32("tokenizer.ggml.eos_token_id", kVocab - 1);
  str("stt.frontend.type", "mel");
  u32("stt.frontend.sample_rate", 16000);
  u32("stt.frontend.num_mels", kEncoder.mels);
  u32("stt.frontend.n_fft", 512);
  u32("stt.frontend.win_length", 400);
  u32("stt.frontend.hop_length", 160);
  str("stt.frontend.window", "hann_periodic");
  str("stt.frontend.normalize", "per_utterance");
}

void add_tensors(ModelWriter& w) {
  const int64_t H = kEncoder.hidden, P = kPrjHidden, D = kHidden;
  const int64_t L = static_cast<int64_t>(kLayers.size());
  bench_model::granite::write_encoder_head(w, kEncoder);
  write_linear(w, "enc.ctc_bpe", H, kVocab + 1);
  bench_model::granite::write_encoder_blocks(w, kEncoder, transcribe::granite_nar::kEncBlockNames);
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
  w.weight("dec.token_embd.weight", {D, kVocab});
  for (int l = 0; l < kDecLayers; ++l) {
    bench_model::audio_lm::write_lm_layer(w, "dec.blocks." + std::to_string(l) + ".", D, kHeads * kHeadDim,
                                          kKvHeads * kHeadDim, kDecFf);
  }
  w.vec("dec.output_norm.weight", D, 1.0f);
}

transcribe_model* model() {
  static const bench_engine::ModelFile file("murmel_granite_speech_nar_bench.gguf", [](ModelWriter& w) {
    write_keys(w.gguf());
    add_tensors(w);
  });
  static const bench_engine::OwnedModel m = bench_engine::load(file);
  return m.get();
}

// Arguments: audio seconds, threads.
void BM_GraniteSpeechNar(benchmark::State& state) {
  bench_engine::run_audio(state, model(), static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 0,
                          [](transcribe_status, transcribe_session* s) { return bench_engine::word_count(s); });
}

}  // namespace

BENCHMARK(BM_GraniteSpeechNar)
    ->Name("GraniteSpeechNar")
    ->ArgNames({"seconds", "threads"})
    ->ArgsProduct({{10, 60}, {2, 8}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

int main(int argc, char** argv) {
  return bench_engine::main_with_program_openmp(argc, argv);
}
