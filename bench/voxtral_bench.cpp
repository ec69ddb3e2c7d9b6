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
#include "bench/audio_lm_shape.h"
#include "bench/engine_bench.h"
#include "bench/streamed_model_writer.h"
#include "engine/core/unicode.h"
#include "transcribe.h"

namespace {

using bench_model::Fill;
using bench_model::ModelWriter;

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

// Raw bytes in the vocabulary's byte-level spelling.
std::string byte_level(unsigned char b) {
  for (uint32_t cp = 0; cp < 512; ++cp) {
    const std::string s = transcribe::unicode::cpt_to_utf8(cp);
    if (transcribe::unicode::unicode_to_byte(s) == b) return s;
  }
  return std::string(1, static_cast<char>(b));
}

void write_keys(gguf_context* g) {
  const auto u32 = [g](const std::string& k, uint32_t v) { gguf_set_val_u32(g, k.c_str(), v); };
  const auto f32 = [g](const std::string& k, float v) { gguf_set_val_f32(g, k.c_str(), v); };
  const auto str = [g](const std::string& k, const char* v) { gguf_set_val_str(g, k.c_str(), v); };
  const std::string vk = "stt.voxtral.";
  str("general.architecture", "voxtral");
  u32(vk + "encoder.n_layers", kEncLayers);
  u32(vk + "encoder.d_model", kEncD);
  u32(vk + "encoder.n_heads", kEncHeads);
  u32(vk + "encoder.head_dim", kEncD / kEncHeads);
  u32(vk + "encoder.ffn_dim", kEncFf);
  u32(vk + "encoder.num_mel_bins", kMels);
  u32(vk + "encoder.max_source_positions", kPositions);
  str(vk + "encoder.activation", "gelu");
  u32(vk + "projector.downsample_factor", kDownsample);
  u32(vk + "projector.input_dim", kEncD * kDownsample);
  str(vk + "projector.hidden_act", "gelu");
  u32(vk + "decoder.n_layers", kDecLayers);
  u32(vk + "decoder.hidden_size", kDecD);
  u32(vk + "decoder.intermediate_size", kDecFf);
  u32(vk + "decoder.n_heads", kDecHeads);
  u32(vk + "decoder.n_kv_heads", kDecKvHeads);
  u32(vk + "decoder.head_dim", kDecD / kDecHeads);
  str(vk + "decoder.hidden_act", "silu");
  f32(vk + "decoder.rms_norm_eps", 1e-5f);
  f32(vk + "decoder.rope_theta", 1e6f);
  u32(vk + "decoder.max_position_embeddings", kDecPositions);
  u32(vk + "decoder.vocab_size", kVocab);
  // Bytes at their own ids, then word pieces, the specials last.
  std::vector<std::string> pieces;
  for (int b = 0; b < 256; ++b) pieces.push_back(byte_level(static_cast<unsigned char>(b)));
  const char* specials[] = {"<s>", "</s>", "[INST]", "[BEGIN_AUDIO]", "[/INST]", "[TRANZODEZO]", "[AUDIO]"};
  const int n_specials = static_cast<int>(std::size(specials));
  const std::string space = byte_level(' ');
  while (static_cast<int>(pieces.size()) < kVocab - n_specials) pieces.push_back(space + "w" + std::to_string(pieces.size()));
  const uint32_t first_special = static_cast<uint32_t>(pieces.size());
  pieces.insert(pieces.end(), std::begin(specials), std::end(specials));
  std::vector<const char*> ptrs;
  for (const auto& p : pieces) ptrs.push_back(p.c_str());
  str("tokenizer.ggml.model", "gpt2");
  str("tokenizer.ggml.pre", "qwen2");
  gguf_set_arr_str(g, "tokenizer.ggml.tokens", ptrs.data(), ptrs.size());
  u32("tokenizer.ggml.bos_token_id", first_special);
  u32("tokenizer.ggml.eos_token_id", first_special + 1);
  u32(vk + "audio_token_id", first_special + 6);
  str("stt.frontend.type", "mel");
  u32("stt.frontend.num_mels", kMels);
  u32("stt.frontend.sample_rate", kRate);
  u32("stt.frontend.n_fft", 400);
  u32("stt.frontend.win_length", 400);
  u32("stt.frontend.hop_length", kHop);
  str("stt.frontend.window", "hann_periodic");
  str("stt.frontend.normalize", "per_feature");
  f32("stt.frontend.dither", 0.0f);
  f32("stt.frontend.pre_emphasis", 0.0f);
  f32("stt.frontend.f_min", 0.0f);
  f32("stt.frontend.f_max", 8000.0f);
  u32("stt.frontend.chunk_length", kWindowSeconds);
  u32("stt.frontend.n_samples", kWindowSeconds * kRate);
  u32("stt.frontend.nb_max_frames", kFrames);
}

void add_tensors(ModelWriter& w) {
  const int64_t d = kEncD, m = kMels, f = kEncFf, H = kDecD, FF = kDecFf;
  const int64_t q = H, kv = int64_t{kDecKvHeads} * (kDecD / kDecHeads);
  bench_model::audio_lm::write_gelu_stem(w, m, d);
  w.tensor("enc.pos_emb.weight", GGML_TYPE_F32, {d, kPositions}, Fill{0.1f, 0.0f});
  w.vec("enc.ln_post.weight", d, 1.0f);
  w.vec("enc.ln_post.bias", d);
  for (int l = 0; l < kEncLayers; ++l) {
    bench_model::audio_lm::write_enc_layer(w, "enc.blocks." + std::to_string(l) + ".", d, f, /*k_bias=*/false);
  }
  w.weight("proj.linear_1.weight", {d * kDownsample, H});
  w.weight("proj.linear_2.weight", {H, H});
  w.weight("dec.token_embd.weight", {H, kVocab});
  w.weight("dec.output.weight", {H, kVocab});
  for (int l = 0; l < kDecLayers; ++l) {
    const std::string b = "dec.blocks." + std::to_string(l) + ".";
    bench_model::audio_lm::write_lm_layer(w, b, H, q, kv, FF);
  }
  w.vec("dec.output_norm.weight", H, 1.0f);
}

transcribe_model* model() {
  static const bench_engine::ModelFile file("murmel_voxtral_bench.gguf", [](ModelWriter& w) {
    write_keys(w.gguf());
    add_tensors(w);
  });
  static const bench_engine::OwnedModel m = bench_engine::load(file);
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
  bench_engine::run_audio(state, model(), seconds, static_cast<int>(state.range(1)), 0,
                          [seconds](transcribe_status st, transcribe_session* s) {
                            if (st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) return budget_for(seconds);
                            // Ended early on end-of-stream: word pieces start a word, so
                            // words count them (a stray byte piece is missed).
                            return bench_engine::word_count(s);
                          });
}

}  // namespace

BENCHMARK(BM_Voxtral)
    ->Name("Voxtral")
    ->ArgNames({"seconds", "threads"})
    ->ArgsProduct({{10, 60}, {2, 8}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

int main(int argc, char** argv) { return bench_engine::main_with_program_openmp(argc, argv); }
