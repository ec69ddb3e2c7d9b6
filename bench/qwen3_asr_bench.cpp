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
#include "engine/core/byte_level_testutil.h"
#include "transcribe.h"

namespace {

using bench_model::Fill;
using bench_model::ModelWriter;

constexpr int kMels = 128, kChannels = 480, kNWindow = 50;
constexpr int kEncLayers = 12, kEncD = 512, kEncHeads = 8, kEncFf = 2048;
constexpr int kDecLayers = 12, kHidden = 1024, kHeads = 8, kKvHeads = 4, kHeadDim = 128, kDecFf = 3072;
constexpr int kVocab = 32768, kPositions = 65536;
constexpr int kBudget = 256;

using transcribe::testutil::byte_chars;
using transcribe::testutil::byte_level;

struct Vocab {
  std::vector<std::string> pieces, merges;
  int32_t eos = -1, audio_start = -1, audio = -1, audio_end = -1;
};

// Bytes at their own ids, the chat words with the merges that build them, word pieces
// up to the vocabulary size, then the special pieces at the end.
Vocab make_vocab() {
  Vocab v;
  v.pieces = byte_chars();
  for (const std::string w : {"system", "user", "assistant", "language", " English"}) {
    std::string acc(1, w[0]);
    for (size_t i = 1; i < w.size(); ++i) {
      v.merges.push_back(byte_level(acc) + " " + byte_level(std::string(1, w[i])));
      acc += w[i];
      v.pieces.push_back(byte_level(acc));
    }
  }
  const char* specials[] = {"<|endoftext|>", "<|im_start|>",    "<|im_end|>",   "<asr_text>",
                            "<|audio_start|>", "<|audio_pad|>", "<|audio_end|>"};
  const size_t words = kVocab - std::size(specials);
  while (v.pieces.size() < words) v.pieces.push_back(byte_level(" w") + std::to_string(v.pieces.size()));
  for (const char* s : specials) v.pieces.push_back(s);
  v.eos = static_cast<int32_t>(words);
  v.audio_start = v.eos + 4;
  v.audio = v.eos + 5;
  v.audio_end = v.eos + 6;
  return v;
}

void write_keys(gguf_context* g) {
  const auto u32 = [g](const std::string& k, uint32_t x) { gguf_set_val_u32(g, k.c_str(), x); };
  const auto f32 = [g](const std::string& k, float x) { gguf_set_val_f32(g, k.c_str(), x); };
  const auto str = [g](const std::string& k, const char* x) { gguf_set_val_str(g, k.c_str(), x); };
  const auto arr = [g](const std::string& k, const std::vector<std::string>& x) {
    std::vector<const char*> ptrs;
    for (const auto& p : x) ptrs.push_back(p.c_str());
    gguf_set_arr_str(g, k.c_str(), ptrs.data(), ptrs.size());
  };
  const Vocab v = make_vocab();
  const std::string q = "stt.qwen3_asr.";
  str("general.architecture", "qwen3_asr");
  u32(q + "encoder.n_layers", kEncLayers);
  u32(q + "encoder.d_model", kEncD);
  u32(q + "encoder.n_heads", kEncHeads);
  u32(q + "encoder.ffn_dim", kEncFf);
  u32(q + "encoder.num_mel_bins", kMels);
  u32(q + "encoder.downsample_hidden", kChannels);
  u32(q + "encoder.output_dim", kHidden);
  u32(q + "encoder.max_source_positions", 1500);
  u32(q + "encoder.n_window", kNWindow);
  u32(q + "encoder.n_window_infer", 400);
  u32(q + "encoder.conv_chunksize", 500);
  str(q + "encoder.activation", "gelu");
  u32(q + "decoder.n_layers", kDecLayers);
  u32(q + "decoder.hidden_size", kHidden);
  u32(q + "decoder.intermediate_size", kDecFf);
  u32(q + "decoder.n_heads", kHeads);
  u32(q + "decoder.n_kv_heads", kKvHeads);
  u32(q + "decoder.head_dim", kHeadDim);
  str(q + "decoder.hidden_act", "silu");
  f32(q + "decoder.rms_norm_eps", 1e-6f);
  f32(q + "decoder.rope_theta", 1000000.0f);
  u32(q + "decoder.rope_mrope_section_t", 24);
  u32(q + "decoder.rope_mrope_section_h", 20);
  u32(q + "decoder.rope_mrope_section_w", 20);
  u32(q + "decoder.max_position_embeddings", kPositions);
  u32(q + "decoder.vocab_size", kVocab);
  u32(q + "audio_token_id", static_cast<uint32_t>(v.audio));
  u32(q + "audio_start_token_id", static_cast<uint32_t>(v.audio_start));
  u32(q + "audio_end_token_id", static_cast<uint32_t>(v.audio_end));
  str("tokenizer.ggml.model", "gpt2");
  str("tokenizer.ggml.pre", "qwen2");
  arr("tokenizer.ggml.tokens", v.pieces);
  arr("tokenizer.ggml.merges", v.merges);
  u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(v.eos));
  str("stt.frontend.type", "mel");
  u32("stt.frontend.num_mels", kMels);
  u32("stt.frontend.sample_rate", 16000);
  u32("stt.frontend.n_fft", 400);
  u32("stt.frontend.win_length", 400);
  u32("stt.frontend.hop_length", 160);
  str("stt.frontend.window", "hann_periodic");
  str("stt.frontend.normalize", "none");
  f32("stt.frontend.dither", 0.0f);
  f32("stt.frontend.pre_emphasis", 0.0f);
  f32("stt.frontend.f_min", 0.0f);
  f32("stt.frontend.f_max", 8000.0f);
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
    bench_model::audio_lm::write_enc_layer(w, "enc.blocks." + std::to_string(l) + ".", d, f);
  }
  w.vec("enc.ln_post.weight", d, 1.0f);
  w.vec("enc.ln_post.bias", d);
  w.weight("enc.proj1.weight", {d, d});
  w.vec("enc.proj1.bias", d);
  w.weight("enc.proj2.weight", {d, h});
  w.vec("enc.proj2.bias", h);
  w.weight("dec.token_embd.weight", {h, kVocab});
  for (int l = 0; l < kDecLayers; ++l) {
    const std::string b = "dec.blocks." + std::to_string(l) + ".";
    bench_model::audio_lm::write_lm_layer(w, b, h, hd * kHeads, hd * kKvHeads, fd);
    w.vec(b + "attn.q_norm.weight", hd, 1.0f);
    w.vec(b + "attn.k_norm.weight", hd, 1.0f);
  }
  w.vec("dec.output_norm.weight", h, 1.0f);
}

transcribe_model* model() {
  static const bench_engine::ModelFile file("murmel_qwen3_asr_bench.gguf", [](ModelWriter& w) {
    write_keys(w.gguf());
    add_tensors(w);
  });
  static const bench_engine::OwnedModel m = bench_engine::load(file);
  return m.get();
}

// Arguments: audio seconds, threads. Untrained weights never end the answer, so every
// run decodes the whole budget.
void BM_Qwen3Asr(benchmark::State& state) {
  bench_engine::run_audio(state, model(), static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 0,
                          [](transcribe_status, transcribe_session*) { return kBudget; });
}

}  // namespace

BENCHMARK(BM_Qwen3Asr)
    ->Name("Qwen3Asr")
    ->ArgNames({"seconds", "threads"})
    ->ArgsProduct({{10, 60}, {2, 8}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

int main(int argc, char** argv) {
  return bench_engine::main_with_program_openmp(argc, argv);
}
