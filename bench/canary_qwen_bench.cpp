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

#include "bench/family_bench.h"
#include "bench/audio_lm_shape.h"
#include "bench/engine_bench.h"
#include "bench/fast_conformer_shape.h"
#include "bench/streamed_model_writer.h"
#include "transcribe.h"

namespace {

using bench::bench_model::ModelWriter;

// The encoder is the FastConformer of the parakeet and canary benches.
namespace fast_conformer = bench::bench_model::fast_conformer;
constexpr int kMels = fast_conformer::kMels, kChannels = fast_conformer::kChannels;
constexpr int kEncLayers = fast_conformer::kLayers, kEncD = fast_conformer::kD, kEncHeads = fast_conformer::kHeads;
constexpr int kEncFf = fast_conformer::kFf, kKernel = fast_conformer::kKernel;
constexpr int kDecLayers = 28, kHidden = 2048, kHeads = 16, kKvHeads = 8, kHeadDim = 128, kInter = 6144;
constexpr int kVocab = 32768, kPositions = 4096;

// The chat words whole, then the special pieces at the end.
bench::bench_model::BpeVocab make_vocab() {
  return bench::bench_model::bpe_vocab(kVocab, {"user", "assistant"},
                                       {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio|>"});
}

void write_keys(gguf_context* g, const bench::bench_model::BpeVocab& v) {
  const bench::bench_model::Keys k{g};
  const std::string q = "stt.canary_qwen.";
  k.str("general.architecture", "canary_qwen");
  k.u32(q + "encoder.n_layers", kEncLayers);
  k.u32(q + "encoder.d_model", kEncD);
  k.u32(q + "encoder.n_heads", kEncHeads);
  k.u32(q + "encoder.d_ff", kEncFf);
  k.u32(q + "encoder.conv_kernel", kKernel);
  k.u32(q + "encoder.subsampling_factor", 8);
  k.u32(q + "encoder.subsampling_channels", kChannels);
  k.u32(q + "encoder.pos_emb_max_len", 5000);
  k.u32(q + "perception.output_dim", kHidden);
  k.i32(q + "perception.audio_locator_id", v.first_special + 3);
  bench::bench_model::write_lm_keys(
      k, q + "decoder.",
      {kDecLayers, kHidden, kInter, kHeads, kKvHeads, kHeadDim, 1e-6f, 10000.0f, kPositions, kVocab, nullptr});
  bench::bench_model::write_bpe_keys(k, "qwen2", v);
  k.u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(v.first_special));
  bench::bench_model::write_stft_keys(k, {nullptr, kMels, 512, nullptr, "per_feature"});
  k.f32("stt.frontend.pre_emphasis", 0.97f);
  k.f32("stt.frontend.f_min", 0.0f);
  k.f32("stt.frontend.f_max", 8000.0f);
  k.str("stt.frontend.pad_mode", "constant");
}

void add_tensors(ModelWriter& w) {
  const int64_t d = kEncD, h = kHidden, in = kInter;
  const int64_t kv = int64_t{kKvHeads} * kHeadDim, qd = int64_t{kHeads} * kHeadDim;
  fast_conformer::add_tensors(w, kMels / 8, GGML_TYPE_F16);
  w.weight("enc.proj.weight", {d, h});
  w.vec("enc.proj.bias", h);
  bench::bench_model::audio_lm::write_lm(w, "dec.blocks.", kDecLayers, h, qd, kv, in, kVocab, kHeadDim);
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
  static const bench::bench_engine::LoadedModel m("murmel_canary_qwen_bench.gguf", [](ModelWriter& w) {
    write_keys(w.gguf(), make_vocab());
    add_tensors(w);
  });
  // Loading set the quiet log; the profiling lines are read from here on.
  static const bool profiled = (transcribe_log_set(&profile_log, nullptr), true);
  (void)profiled;
  return m.get();
}

// Arguments: audio seconds, threads.
void BM_CanaryQwen(benchmark::State& state) {
  double prefill = 0, step = 0;
  g_profile = {};
  bench::bench_engine::run_audio(state, model(), static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 0,
                                 [&](transcribe_status, transcribe_session* s) {
                                   prefill += g_profile.prefill_ms;
                                   step += g_profile.step_ms;
                                   g_profile = {};
                                   // Almost every piece is a word of its own, so words count the
                                   // tokens closely.
                                   return bench::bench_engine::word_count(s);
                                 });
  if (state.error_occurred()) return;
  const double n = static_cast<double>(state.iterations());
  state.counters["prefill_ms"] = prefill / n;
  state.counters["step_ms"] = step / n;
}

}  // namespace

int main(int argc, char** argv) {
  // The profiling lines carry the prefill and step times.
  setenv("TRANZODEZO_PERF_DEBUG", "1", 0);
  bench::bench_engine::register_over_audio("CanaryQwen", BM_CanaryQwen, {10, 30});
  return bench::bench_engine::main_with_program_openmp(argc, argv);
}
