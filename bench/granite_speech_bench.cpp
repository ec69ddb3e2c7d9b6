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

#include "bench/audio_lm_shape.h"
#include "bench/engine_bench.h"
#include "bench/granite_encoder_shape.h"
#include "bench/streamed_model_writer.h"
#include "engine/core/byte_level_testutil.h"
#include "transcribe.h"

namespace {

using bench_model::ModelWriter;
using bench_model::granite::kEncoder;
using bench_model::granite::write_linear;
using bench_model::granite::write_norm;

constexpr int kWindow = 15, kDownsample = 5, kCatLayer = 5;
constexpr int kPrjLayers = 2, kPrjHidden = 1024, kPrjInter = 4096, kPrjHeads = 16;
constexpr int kDecLayers = 12, kHidden = 1024, kHeads = 16, kKvHeads = 4, kHeadDim = 64, kDecFf = 4096;
constexpr int kVocab = 32768, kPositions = 4096;

using transcribe::testutil::byte_chars;
using transcribe::testutil::byte_level;

struct Vocab {
  std::vector<std::string> pieces, merges;
};

// Bytes at their own ids, the plain prompt's role words with the merges that build them,
// word pieces up to the vocabulary size, then the special pieces at the end.
Vocab make_vocab() {
  Vocab v;
  v.pieces = byte_chars();
  transcribe::testutil::add_merged_words({"USER", "ASSISTANT"}, v.pieces, v.merges);
  const char* specials[] = {"<|audio|>", "<|end_of_text|>", "<|pad|>", "<|start_of_role|>", "<|end_of_role|>"};
  const size_t words = kVocab - std::size(specials);
  while (v.pieces.size() < words) v.pieces.push_back(byte_level(" w") + std::to_string(v.pieces.size()));
  for (const char* s : specials) v.pieces.push_back(s);
  return v;
}

std::vector<const char*> c_strs(const std::vector<std::string>& v) {
  std::vector<const char*> out;
  for (const std::string& s : v) out.push_back(s.c_str());
  return out;
}

void write_keys(gguf_context* g) {
  const auto u32 = [g](const std::string& k, uint32_t x) { gguf_set_val_u32(g, k.c_str(), x); };
  const auto f32 = [g](const std::string& k, float x) { gguf_set_val_f32(g, k.c_str(), x); };
  const auto str = [g](const std::string& k, const char* x) { gguf_set_val_str(g, k.c_str(), x); };
  const Vocab v = make_vocab();
  std::vector<const char*> pieces = c_strs(v.pieces), merges = c_strs(v.merges);
  const std::string q = "stt.granite.";
  str("general.architecture", "granite_speech");
  bench_model::granite::write_encoder_keys(g, q, kEncoder);
  const int32_t cat[] = {kCatLayer};
  gguf_set_arr_data(g, (q + "encoder.cat_hidden_layers").c_str(), GGUF_TYPE_INT32, cat, 1);
  u32(q + "projector.n_layers", kPrjLayers);
  u32(q + "projector.hidden", kPrjHidden);
  u32(q + "projector.intermediate", kPrjInter);
  u32(q + "projector.n_heads", kPrjHeads);
  u32(q + "projector.encoder_hidden_size", 2 * kEncoder.hidden);
  u32(q + "projector.cross_attn_frequency", 1);
  str(q + "projector.hidden_act", "gelu");
  f32(q + "projector.layer_norm_eps", 1e-12f);
  u32(q + "projector.max_pos_emb", 2048);
  str(q + "projector.position_embedding_type", "absolute");
  u32(q + "decoder.n_layers", kDecLayers);
  u32(q + "decoder.hidden_size", kHidden);
  u32(q + "decoder.intermediate_size", kDecFf);
  u32(q + "decoder.n_heads", kHeads);
  u32(q + "decoder.n_kv_heads", kKvHeads);
  u32(q + "decoder.head_dim", kHeadDim);
  str(q + "decoder.hidden_act", "silu");
  f32(q + "decoder.rms_norm_eps", 1e-5f);
  f32(q + "decoder.rope_theta", 10000.0f);
  u32(q + "decoder.max_position_embeddings", kPositions);
  u32(q + "decoder.vocab_size", kVocab);
  f32(q + "decoder.embedding_multiplier", 12.0f);
  f32(q + "decoder.logits_scaling", 8.0f);
  f32(q + "decoder.attention_multiplier", 0.015625f);
  f32(q + "decoder.residual_multiplier", 0.22f);
  u32(q + "audio_token_id", kVocab - 5);
  u32(q + "downsample_rate", kDownsample);
  u32(q + "window_size", kWindow);
  str("tokenizer.ggml.model", "gpt2");
  str("tokenizer.ggml.pre", "granite");
  gguf_set_arr_str(g, "tokenizer.ggml.tokens", pieces.data(), pieces.size());
  gguf_set_arr_str(g, "tokenizer.ggml.merges", merges.data(), merges.size());
  u32("tokenizer.ggml.eos_token_id", kVocab - 4);
  str("stt.frontend.type", "mel");
  u32("stt.frontend.num_mels", kEncoder.mels);
  u32("stt.frontend.sample_rate", 16000);
  u32("stt.frontend.n_fft", 512);
  u32("stt.frontend.win_length", 400);
  u32("stt.frontend.hop_length", 160);
  str("stt.frontend.window", "hann_periodic");
  str("stt.frontend.normalize", "per_utterance");
  f32("stt.frontend.dither", 0.0f);
  f32("stt.frontend.pre_emphasis", 0.0f);
  f32("stt.frontend.f_min", 0.0f);
  f32("stt.frontend.f_max", 8000.0f);
}

void add_tensors(ModelWriter& w) {
  const int64_t E = 2 * kEncoder.hidden, Q = kPrjHidden, D = kHidden;
  bench_model::granite::write_encoder_head(w, kEncoder);
  bench_model::granite::write_encoder_blocks(w, kEncoder, transcribe::granite::kEncBlockNames);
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
  w.weight("dec.token_embd.weight", {D, kVocab});
  for (int l = 0; l < kDecLayers; ++l) {
    bench_model::audio_lm::write_lm_layer(w, "dec.blocks." + std::to_string(l) + ".", D, kHeads * kHeadDim,
                                          kKvHeads * kHeadDim, kDecFf);
  }
  w.vec("dec.output_norm.weight", D, 1.0f);
  w.weight("dec.output.weight", {D, kVocab});
}

transcribe_model* model() {
  static const bench_engine::ModelFile file("murmel_granite_speech_bench.gguf", [](ModelWriter& w) {
    write_keys(w.gguf());
    add_tensors(w);
  });
  static const bench_engine::OwnedModel m = bench_engine::load(file);
  return m.get();
}

// Arguments: audio seconds, threads. Untrained weights never end the answer, so every
// run decodes the whole budget.
void BM_GraniteSpeech(benchmark::State& state) {
  bench_engine::run_audio(state, model(), static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 0,
                          [](transcribe_status, transcribe_session*) { return transcribe::granite::kOutputBudget; });
}

}  // namespace

BENCHMARK(BM_GraniteSpeech)
    ->Name("GraniteSpeech")
    ->ArgNames({"seconds", "threads"})
    ->ArgsProduct({{10, 60}, {2, 8}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

int main(int argc, char** argv) {
  return bench_engine::main_with_program_openmp(argc, argv);
}
