// A canary_qwen model of a large shape, built at run time with random F16 weights and
// loaded through the engine as the application loads it: 128 mel bins, 8x subsampling
// and 16 query over 8 key/value decoder heads; the other sizes are placeholders
// (encoder width 1024, 24 layers, 8 heads, feed-forward 4096, kernel 9, 256 subsampling
// channels; decoder hidden 2048, 28 layers, head 128, intermediate 6144, a 32768-piece
// vocabulary, 4096 positions). Each case transcribes 10 s or 30 s of synthetic audio
// with 2 or 8 threads.
//
// The weights are not trained, so the reply never ends by itself: every run decodes the
// whole 256-token budget and ends as truncated. Counters: RTF (run time / audio time),
// encode_ms, decode_ms, prefill_ms and step_ms (mean per-token compute, both from the
// engine's profiling lines), tokens, ms_per_token and peak_MiB. OpenMP workers wait as the
// program's do (base/openmp_waiting.h) unless the caller chose otherwise.
//
//   bench/canary_qwen_bench --benchmark_filter='CanaryQwen/seconds:10/threads:2'
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/audio_lm_shape.h"
#include "bench/engine_bench.h"
#include "bench/fast_conformer_shape.h"
#include "bench/streamed_model_writer.h"
#include "engine/core/byte_level_testutil.h"
#include "transcribe.h"

namespace {

using bench_model::ModelWriter;

// The encoder is the FastConformer of the parakeet and canary benches.
namespace fast_conformer = bench_model::fast_conformer;
constexpr int kMels = fast_conformer::kMels, kChannels = fast_conformer::kChannels;
constexpr int kEncLayers = fast_conformer::kLayers, kEncD = fast_conformer::kD, kEncHeads = fast_conformer::kHeads;
constexpr int kEncFf = fast_conformer::kFf, kKernel = fast_conformer::kKernel;
constexpr int kDecLayers = 28, kHidden = 2048, kHeads = 16, kKvHeads = 8, kHeadDim = 128, kInter = 6144;
constexpr int kVocab = 32768, kPositions = 4096;

using transcribe::testutil::byte_chars;
using transcribe::testutil::byte_level;

struct Vocab {
  std::vector<std::string> pieces, merges;
  int32_t eos = -1, audio = -1;
};

// Bytes at their own ids, the chat words with the merges that build them, word pieces
// up to the vocabulary size, then the special pieces at the end.
Vocab make_vocab() {
  Vocab v;
  v.pieces = byte_chars();
  for (const std::string w : {"user", "assistant"}) {
    std::string acc(1, w[0]);
    for (size_t i = 1; i < w.size(); ++i) {
      v.merges.push_back(byte_level(acc) + " " + byte_level(std::string(1, w[i])));
      acc += w[i];
      v.pieces.push_back(byte_level(acc));
    }
  }
  const char* specials[] = {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio|>"};
  const size_t words = kVocab - std::size(specials);
  while (v.pieces.size() < words) v.pieces.push_back(byte_level(" w") + std::to_string(v.pieces.size()));
  for (const char* s : specials) v.pieces.push_back(s);
  v.eos = static_cast<int32_t>(words);
  v.audio = v.eos + 3;
  return v;
}

void set_str_arr(gguf_context* g, const char* key, const std::vector<std::string>& v) {
  std::vector<const char*> ptrs;
  for (const auto& s : v) ptrs.push_back(s.c_str());
  gguf_set_arr_str(g, key, ptrs.data(), ptrs.size());
}

void write_keys(gguf_context* g, const Vocab& v) {
  const auto u32 = [g](const std::string& k, uint32_t x) { gguf_set_val_u32(g, k.c_str(), x); };
  const auto f32 = [g](const std::string& k, float x) { gguf_set_val_f32(g, k.c_str(), x); };
  const auto str = [g](const std::string& k, const char* x) { gguf_set_val_str(g, k.c_str(), x); };
  const std::string q = "stt.canary_qwen.";
  str("general.architecture", "canary_qwen");
  u32(q + "encoder.n_layers", kEncLayers);
  u32(q + "encoder.d_model", kEncD);
  u32(q + "encoder.n_heads", kEncHeads);
  u32(q + "encoder.d_ff", kEncFf);
  u32(q + "encoder.conv_kernel", kKernel);
  u32(q + "encoder.subsampling_factor", 8);
  u32(q + "encoder.subsampling_channels", kChannels);
  u32(q + "encoder.pos_emb_max_len", 5000);
  u32(q + "perception.output_dim", kHidden);
  gguf_set_val_i32(g, (q + "perception.audio_locator_id").c_str(), v.audio);
  u32(q + "decoder.n_layers", kDecLayers);
  u32(q + "decoder.hidden_size", kHidden);
  u32(q + "decoder.intermediate_size", kInter);
  u32(q + "decoder.n_heads", kHeads);
  u32(q + "decoder.n_kv_heads", kKvHeads);
  u32(q + "decoder.head_dim", kHeadDim);
  u32(q + "decoder.max_position_embeddings", kPositions);
  u32(q + "decoder.vocab_size", kVocab);
  f32(q + "decoder.rms_norm_eps", 1e-6f);
  f32(q + "decoder.rope_theta", 10000.0f);
  str("tokenizer.ggml.model", "gpt2");
  str("tokenizer.ggml.pre", "qwen2");
  set_str_arr(g, "tokenizer.ggml.tokens", v.pieces);
  set_str_arr(g, "tokenizer.ggml.merges", v.merges);
  u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(v.eos));
  u32("stt.frontend.sample_rate", 16000);
  u32("stt.frontend.num_mels", kMels);
  u32("stt.frontend.n_fft", 512);
  u32("stt.frontend.win_length", 400);
  u32("stt.frontend.hop_length", 160);
  f32("stt.frontend.pre_emphasis", 0.97f);
  f32("stt.frontend.f_min", 0.0f);
  f32("stt.frontend.f_max", 8000.0f);
  str("stt.frontend.pad_mode", "constant");
  str("stt.frontend.normalize", "per_feature");
}

void add_tensors(ModelWriter& w) {
  const int64_t d = kEncD, h = kHidden, in = kInter;
  const int64_t kv = int64_t{kKvHeads} * kHeadDim, qd = int64_t{kHeads} * kHeadDim;
  fast_conformer::add_tensors(w, kMels / 8, GGML_TYPE_F16);
  w.weight("enc.proj.weight", {d, h});
  w.vec("enc.proj.bias", h);
  w.weight("dec.token_embd.weight", {h, kVocab});
  for (int l = 0; l < kDecLayers; ++l) {
    const std::string b = "dec.blocks." + std::to_string(l) + ".";
    bench_model::audio_lm::write_lm_layer(w, b, h, qd, kv, in);
    w.vec(b + "attn.q_norm.weight", kHeadDim, 1.0f);
    w.vec(b + "attn.k_norm.weight", kHeadDim, 1.0f);
  }
  w.vec("dec.output_norm.weight", h, 1.0f);
}

// The last run's prefill and mean step compute, read from the engine's profiling lines.
struct Profile {
  double prefill_ms = 0, step_ms = 0;
};
Profile g_profile;

void profile_log(transcribe_log_level level, const char* text, void*) {
  if (level == TRANSCRIBE_LOG_ERROR) std::fprintf(stderr, "%s\n", text);
  double v = 0;
  if (std::sscanf(text, "[profile_decode] prefill_compute=%lf", &v) == 1) g_profile.prefill_ms = v;
  if (std::sscanf(text, "[profile_decode] per-step compute ms: mean=%lf", &v) == 1) g_profile.step_ms = v;
}

transcribe_model* model() {
  static const bench_engine::ModelFile file("murmel_canary_qwen_bench.gguf", [](ModelWriter& w) {
    write_keys(w.gguf(), make_vocab());
    add_tensors(w);
  });
  static const bench_engine::OwnedModel m = [] {
    bench_engine::OwnedModel loaded = bench_engine::load(file);
    transcribe_log_set(&profile_log, nullptr);
    return loaded;
  }();
  return m.get();
}

// Arguments: audio seconds, threads.
void BM_CanaryQwen(benchmark::State& state) {
  double prefill = 0, step = 0;
  g_profile = {};
  bench_engine::run_audio(state, model(), static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 0,
                          [&](transcribe_status, transcribe_session* s) {
                            prefill += g_profile.prefill_ms;
                            step += g_profile.step_ms;
                            g_profile = {};
                            // Almost every piece is a word of its own, so words count the
                            // tokens closely.
                            return bench_engine::word_count(s);
                          });
  if (state.error_occurred()) return;
  const double n = static_cast<double>(state.iterations());
  state.counters["prefill_ms"] = prefill / n;
  state.counters["step_ms"] = step / n;
}

}  // namespace

BENCHMARK(BM_CanaryQwen)
    ->Name("CanaryQwen")
    ->ArgNames({"seconds", "threads"})
    ->ArgsProduct({{10, 30}, {2, 8}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

int main(int argc, char** argv) {
  // The profiling lines carry the prefill and step times.
  setenv("TRANZODEZO_PERF_DEBUG", "1", 0);
  return bench_engine::main_with_program_openmp(argc, argv);
}
