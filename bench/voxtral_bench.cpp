// A voxtral model of a large shape, built at run time with random F16 weights and
// loaded through the engine as the application loads it. The window geometry is the
// real one (3000 mel frames of hop 160 per 30 s window, 1500 encoder positions,
// downsample 4, so 375 audio tokens a window; 32768 decoder positions); widths, depths,
// mel count and vocabulary are placeholders (encoder 512 wide, 8 layers, 8 heads,
// feed-forward 2048; decoder 1024 wide, 8 layers, 8 heads over 4 key/value heads,
// feed-forward 4096; 128 mels; 32768 pieces). Each case decodes 10 s or 60 s of
// synthetic audio with 2 or 8 threads.
//
// The weights are not trained, so the decoder almost never ends by itself: a run
// decodes its whole budget, max(K, 448) tokens for K audio tokens (448 for 10 s, 750
// for 60 s), and ends as truncated. Counters: RTF (run time / audio time), encode_ms,
// decode_ms, ms_per_token (decoder time / tokens, the prefill included), tokens and
// peak_MiB. OpenMP workers wait as the
// program's do (base/openmp_waiting.h) unless the caller chose otherwise.
//
//   bench/voxtral_bench --benchmark_filter='Voxtral/seconds:10/threads:2'
#include <benchmark/benchmark.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "bench/audio_encoder_layer_shape.h"
#include "bench/family_bench.h"
#include "bench/audio_lm_shape.h"
#include "bench/engine_bench.h"
#include "bench/streamed_model_writer.h"
#include "transcribe.h"

namespace {

using bench::bench_model::Fill;
using bench::bench_model::ModelWriter;

// Window geometry.
constexpr int kFrames = 3000, kHop = 160, kRate = 16000, kPositions = 1500, kDownsample = 4, kDecPositions = 32768;
constexpr int kWindowSeconds = kFrames * kHop / kRate;
constexpr int kAudioPerWindow = kPositions / kDownsample;
// Placeholder sizes.
constexpr int kMels = 128, kEncD = 512, kEncLayers = 8, kEncHeads = 8, kEncFf = 2048;
constexpr int kDecD = 1024, kDecLayers = 8, kDecHeads = 8, kDecKvHeads = 4, kDecFf = 4096, kVocab = 32768;
// bos [INST] [BEGIN_AUDIO] audio… [/INST] [TRANZODEZO]
constexpr int kPromptAround = 5;
constexpr int kReserve = 448;

void write_keys(gguf_context* g) {
  const bench::bench_model::Keys k{g};
  const std::string vk = "stt.voxtral.";
  k.str("general.architecture", "voxtral");
  k.u32(vk + "encoder.n_layers", kEncLayers);
  k.u32(vk + "encoder.d_model", kEncD);
  k.u32(vk + "encoder.n_heads", kEncHeads);
  k.u32(vk + "encoder.head_dim", kEncD / kEncHeads);
  k.u32(vk + "encoder.ffn_dim", kEncFf);
  k.u32(vk + "encoder.num_mel_bins", kMels);
  k.u32(vk + "encoder.max_source_positions", kPositions);
  k.str(vk + "encoder.activation", "gelu");
  k.u32(vk + "projector.downsample_factor", kDownsample);
  k.u32(vk + "projector.input_dim", kEncD * kDownsample);
  k.str(vk + "projector.hidden_act", "gelu");
  bench::bench_model::write_lm_keys(
      k, vk + "decoder.",
      {kDecLayers, kDecD, kDecFf, kDecHeads, kDecKvHeads, kDecD / kDecHeads, 1e-5f, 1e6f, kDecPositions, kVocab});
  // Bytes at their own ids, then word pieces, the specials last.
  const bench::bench_model::BpeVocab v = bench::bench_model::bpe_vocab(
      kVocab, {}, {"<s>", "</s>", "[INST]", "[BEGIN_AUDIO]", "[/INST]", "[TRANZODEZO]", "[AUDIO]"});
  const uint32_t first_special = static_cast<uint32_t>(v.first_special);
  bench::bench_model::write_bpe_keys(k, "qwen2", v);
  k.u32("tokenizer.ggml.bos_token_id", first_special);
  k.u32("tokenizer.ggml.eos_token_id", first_special + 1);
  k.u32(vk + "audio_token_id", first_special + 6);
  bench::bench_model::write_stft_keys(k, {"mel", kMels, 400, "hann_periodic", "per_feature"});
  bench::bench_model::write_plain_mel_range_keys(k);
  k.u32("stt.frontend.chunk_length", kWindowSeconds);
  k.u32("stt.frontend.n_samples", kWindowSeconds * kRate);
  k.u32("stt.frontend.nb_max_frames", kFrames);
}

void add_tensors(ModelWriter& w) {
  const int64_t d = kEncD, m = kMels, f = kEncFf, H = kDecD, FF = kDecFf;
  const int64_t q = H, kv = int64_t{kDecKvHeads} * (kDecD / kDecHeads);
  bench::bench_model::audio_lm::write_gelu_stem(w, m, d);
  w.tensor("enc.pos_emb.weight", GGML_TYPE_F32, {d, kPositions}, Fill{0.1f, 0.0f});
  w.vec("enc.ln_post.weight", d, 1.0f);
  w.vec("enc.ln_post.bias", d);
  for (int l = 0; l < kEncLayers; ++l) {
    bench::bench_model::audio_lm::write_enc_layer(w, "enc.blocks." + std::to_string(l) + ".", d, f, /*k_bias=*/false);
  }
  w.weight("proj.linear_1.weight", {d * kDownsample, H});
  w.weight("proj.linear_2.weight", {H, H});
  w.weight("dec.token_embd.weight", {H, kVocab});
  w.weight("dec.output.weight", {H, kVocab});
  for (int l = 0; l < kDecLayers; ++l) {
    const std::string b = "dec.blocks." + std::to_string(l) + ".";
    bench::bench_model::audio_lm::write_lm_layer(w, b, H, q, kv, FF);
  }
  w.vec("dec.output_norm.weight", H, 1.0f);
}

transcribe_model* model() {
  static const bench::bench_engine::LoadedModel m("murmel_voxtral_bench.gguf", write_keys, add_tensors);
  return m.get();
}

// The tokens a run of `seconds` decodes when it never meets end-of-stream.
int budget_for(int seconds) {
  const int windows = std::max(1, (seconds + kWindowSeconds - 1) / kWindowSeconds);
  const int k = windows * kAudioPerWindow;
  return std::min(std::max(k, kReserve), kDecPositions - (k + kPromptAround));
}

// Arguments: audio seconds, threads.
void BM_Voxtral(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  bench::bench_engine::run_audio(state, model(), seconds, static_cast<int>(state.range(1)), 0,
                                 [seconds](transcribe_status st, transcribe_session* s) {
                                   if (st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) return budget_for(seconds);
                                   // Ended early on end-of-stream: word pieces start a word, so
                                   // words count them (a stray byte piece is missed).
                                   return bench::bench_engine::word_count(s);
                                 });
}

}  // namespace

int main(int argc, char** argv) {
  bench::bench_engine::register_over_audio("Voxtral", BM_Voxtral, {10, 60});
  return bench::bench_engine::main_with_program_openmp(argc, argv);
}
