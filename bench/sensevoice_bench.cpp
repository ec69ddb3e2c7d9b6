// The sensevoice family at its usual shape where the format fixes it (80 mels stacked
// by 7 every 6 frames, 400-sample window, 160-sample hop) and at stand-in sizes
// otherwise: width 512, 4 heads, feed-forward 2048, memory kernel 11, 50 main-stack and
// 20 second-stack layers, 5000 pieces. F16 matrices, F32 norms, biases and tables;
// deterministic weights in a temporary file, loaded on the CPU.
//
// Run: real-time factor (run time / audio time) of 10 s and 30 s. Batch: four 10 s
// utterances as one padded batch against four single runs. Both at 2 and 8 threads.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/ctc_encoder_bench.h"
#include "bench/streamed_model_writer.h"
#include "engine/core/registry.h"
#include "engine/families/sensevoice/model.h"
#include "transcribe.h"

namespace {

constexpr int kMels = 80, kLfrM = 7, kIn = kMels * kLfrM, kD = 512, kHeads = 4, kFf = 2048, kKernel = 11;
constexpr int kBlocks = 50, kTpBlocks = 20, kVocab = 5000;

std::string write_model() {
  const auto path = std::filesystem::temp_directory_path() / ("sensevoice_bench_" + std::to_string(::getpid()) + ".gguf");
  bench_model::ModelWriter w;
  gguf_context* g = w.gguf();
  gguf_set_val_str(g, "general.architecture", "sensevoice");
  auto u32 = [&](const char* k, uint32_t v) { gguf_set_val_u32(g, k, v); };
  u32("stt.sensevoice.encoder.n_blocks", kBlocks);
  u32("stt.sensevoice.encoder.tp_blocks", kTpBlocks);
  u32("stt.sensevoice.encoder.d_model", kD);
  u32("stt.sensevoice.encoder.d_input", kIn);
  u32("stt.sensevoice.encoder.n_heads", kHeads);
  u32("stt.sensevoice.encoder.d_ff", kFf);
  u32("stt.sensevoice.encoder.kernel_size", kKernel);
  u32("stt.sensevoice.encoder.sanm_shift", 0);
  gguf_set_val_str(g, "stt.sensevoice.encoder.attention_type", "sanm");
  const char* rows[] = {"lang_auto", "lang_zh", "lang_en", "lang_yue", "lang_ja", "lang_ko", "lang_nospeech",
                        "withitn", "woitn"};
  for (uint32_t i = 0; i < 9; ++i) u32((std::string("stt.sensevoice.special.") + rows[i]).c_str(), i);
  gguf_set_val_str(g, "stt.frontend.type", "kaldi_fbank_lfr");
  u32("stt.frontend.num_mels", kMels);
  u32("stt.frontend.sample_rate", 16000);
  u32("stt.frontend.n_fft", 512);
  u32("stt.frontend.win_length", 400);
  u32("stt.frontend.hop_length", 160);
  gguf_set_val_str(g, "stt.frontend.window", "hamming");
  gguf_set_val_str(g, "stt.frontend.normalize", "per_feature");
  gguf_set_val_str(g, "stt.frontend.fbank_style", "kaldi_htk");
  gguf_set_val_f32(g, "stt.frontend.dither", 0.0f);
  u32("stt.frontend.lfr_m", kLfrM);
  u32("stt.frontend.lfr_n", 6);
  gguf_set_val_str(g, "tokenizer.ggml.model", "unigram");
  std::vector<std::string> pieces;
  for (int i = 0; i < kVocab; ++i) pieces.push_back("p" + std::to_string(i));
  std::vector<const char*> ptrs;
  for (const auto& p : pieces) ptrs.push_back(p.c_str());
  gguf_set_arr_str(g, "tokenizer.ggml.tokens", ptrs.data(), static_cast<int>(ptrs.size()));

  w.vec("frontend.cmvn.shift", kIn, -8.0f);
  w.vec("frontend.cmvn.scale", kIn, 0.25f);
  w.tensor("enc.embed.weight", GGML_TYPE_F32, {kIn, 16}, {0.1f, 0.0f});
  auto block = [&](const std::string& p, int64_t in) {
    w.vec(p + ".norm_attn.weight", in, 1.0f);
    w.vec(p + ".norm_attn.bias", in);
    w.weight(p + ".attn.qkv.weight", {in, 3 * kD});
    w.vec(p + ".attn.qkv.bias", 3 * kD);
    w.weight(p + ".attn.out.weight", {kD, kD});
    w.vec(p + ".attn.out.bias", kD);
    w.tensor(p + ".attn.fsmn.weight", GGML_TYPE_F32, {kKernel, 1, kD}, {0.1f, 0.0f});
    w.vec(p + ".norm_ffn.weight", kD, 1.0f);
    w.vec(p + ".norm_ffn.bias", kD);
    w.weight(p + ".ffn.fc1.weight", {kD, kFf});
    w.vec(p + ".ffn.fc1.bias", kFf);
    w.weight(p + ".ffn.fc2.weight", {kFf, kD});
    w.vec(p + ".ffn.fc2.bias", kD);
  };
  block("enc.encoders0.0", kIn);
  for (int i = 0; i + 1 < kBlocks; ++i) block("enc.encoders." + std::to_string(i), kD);
  w.vec("enc.after_norm.weight", kD, 1.0f);
  w.vec("enc.after_norm.bias", kD);
  for (int i = 0; i < kTpBlocks; ++i) block("enc.tp_encoders." + std::to_string(i), kD);
  w.vec("enc.tp_norm.weight", kD, 1.0f);
  w.vec("enc.tp_norm.bias", kD);
  w.weight("ctc.head.weight", {kD, kVocab});
  w.vec("ctc.head.bias", kVocab);
  w.write(path);
  return path.string();
}

ctc_bench::Fixture& fixture() {
  static ctc_bench::Fixture f(write_model());
  return f;
}

void BM_Run(benchmark::State& state) { ctc_bench::run(state, fixture()); }
BENCHMARK(BM_Run)->Args({10, 2})->Args({10, 8})->Args({30, 2})->Args({30, 8})->Unit(benchmark::kMillisecond)
    ->UseRealTime()->Iterations(2);

void BM_FourUtterances(benchmark::State& state) {
  ctc_bench::four_utterances(state, fixture(), transcribe::sensevoice::arch);
}
BENCHMARK(BM_FourUtterances)->ArgsProduct({{2, 8}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(2);

}  // namespace

int main(int argc, char** argv) { return ctc_bench::main(argc, argv); }
