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
#include "bench/family_bench.h"
#include "bench/sanm_encoder_shape.h"
#include "bench/streamed_model_writer.h"
#include "engine/core/registry.h"
#include "engine/families/sensevoice/model.h"
#include "transcribe.h"

namespace {

constexpr int kMels = 80, kLfrM = 7, kIn = kMels * kLfrM, kD = 512, kHeads = 4, kFf = 2048, kKernel = 11;
constexpr int kBlocks = 50, kTpBlocks = 20, kVocab = 5000;

void write_model(bench::bench_model::ModelWriter& w) {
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
  bench::bench_model::write_stft_keys(bench::bench_model::Keys{g},
                                      {"kaldi_fbank_lfr", kMels, 512, "hamming", "per_feature"});
  gguf_set_val_str(g, "stt.frontend.fbank_style", "kaldi_htk");
  gguf_set_val_f32(g, "stt.frontend.dither", 0.0f);
  u32("stt.frontend.lfr_m", kLfrM);
  u32("stt.frontend.lfr_n", 6);
  bench::ctc_bench::write_numbered_pieces(g, kVocab);

  w.vec("frontend.cmvn.shift", kIn, -8.0f);
  w.vec("frontend.cmvn.scale", kIn, 0.25f);
  w.tensor("enc.embed.weight", GGML_TYPE_F32, {kIn, 16}, {0.1f, 0.0f});
  bench::bench_model::sanm::write_encoder(w, {kIn, kD, kFf, kKernel, kBlocks, kTpBlocks, {0.1f, 0.0f}});
  w.weight("ctc.head.weight", {kD, kVocab});
  w.vec("ctc.head.bias", kVocab);
}

}  // namespace

int main(int argc, char** argv) {
  return bench::ctc_bench::main(argc, argv, "sensevoice", write_model, transcribe::sensevoice::arch);
}
