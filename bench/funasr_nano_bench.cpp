// A funasr_nano model of a large shape, built at run time with random F16 weights and
// loaded through the engine as the application loads it: hop 160, LFR frames of 6
// filterbank frames, the low frame rate (480 ms of audio per audio token) and 40960
// decoder positions; the other sizes are placeholders (80 mel bins stacked 7 wide,
// encoder width 512 with 20 SAN-M layers, a two-layer adaptor, decoder width 1024 with
// 12 layers, 8 query and 4 key-value heads of 128, feed-forward 3072, a 32768-piece
// vocabulary). Each case decodes 10 s or 60 s of synthetic audio with 2 or 8 threads.
//
// The weights are not trained, so the answer never ends by itself: every run decodes
// the whole 256-token budget and ends as truncated. Counters: RTF (run time / audio
// time), encode_ms, decode_ms, ms_per_token (decoder time / 256), tokens (256) and
// peak_MiB. OpenMP workers wait as the
// program's do (base/openmp_waiting.h) unless the caller chose otherwise.
//
//   bench/funasr_nano_bench --benchmark_filter='FunAsrNano/seconds:10/threads:2'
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

using bench_model::ModelWriter;

constexpr int kMels = 80, kLfrM = 7, kLfrN = 6;
constexpr int kEncBlocks = 20, kTpBlocks = 0, kEncD = 512, kEncHeads = 4, kEncFf = 2048, kKernel = 11;
constexpr int kAdaptorBlocks = 2, kPreFfn = 2048, kBlockFfn = 2048;
constexpr int kDecLayers = 12, kHidden = 1024, kHeads = 8, kKvHeads = 4, kHeadDim = 128, kDecFf = 3072;
constexpr int kVocab = 32768, kPositions = 40960;
constexpr int kBudget = 256;

using transcribe::testutil::byte_chars;
using transcribe::testutil::byte_level;

struct Vocab {
  std::vector<std::string> pieces, merges;
  int32_t eos = -1;
};

// Bytes at their own ids, the chat words with the merges that build them, word pieces
// up to the vocabulary size, then the special pieces at the end.
Vocab make_vocab() {
  Vocab v;
  v.pieces = byte_chars();
  for (const std::string w : {"system", "user", "assistant"}) {
    std::string acc(1, w[0]);
    for (size_t i = 1; i < w.size(); ++i) {
      v.merges.push_back(byte_level(acc) + " " + byte_level(std::string(1, w[i])));
      acc += w[i];
      v.pieces.push_back(byte_level(acc));
    }
  }
  const char* specials[] = {"<|endoftext|>", "<|im_start|>", "<|im_end|>"};
  const size_t words = kVocab - std::size(specials);
  while (v.pieces.size() < words) v.pieces.push_back(byte_level(" w") + std::to_string(v.pieces.size()));
  for (const char* s : specials) v.pieces.push_back(s);
  v.eos = static_cast<int32_t>(words);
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
  const std::string q = "stt.funasr_nano.";
  str("general.architecture", "funasr_nano");
  u32(q + "encoder.n_blocks", kEncBlocks);
  u32(q + "encoder.tp_blocks", kTpBlocks);
  u32(q + "encoder.d_model", kEncD);
  u32(q + "encoder.d_input", kMels * kLfrM);
  u32(q + "encoder.n_heads", kEncHeads);
  u32(q + "encoder.d_ff", kEncFf);
  u32(q + "encoder.kernel_size", kKernel);
  u32(q + "encoder.sanm_shift", 0);
  str(q + "encoder.attention_type", "sanm");
  u32(q + "adaptor.n_blocks", kAdaptorBlocks);
  u32(q + "adaptor.encoder_dim", kEncD);
  u32(q + "adaptor.llm_dim", kHidden);
  u32(q + "adaptor.pre_ffn_dim", kPreFfn);
  u32(q + "adaptor.block_ffn_dim", kBlockFfn);
  u32(q + "adaptor.n_heads", 8);
  u32(q + "adaptor.d_head", kHidden / 8);
  f32(q + "adaptor.layer_norm_eps", 1e-5f);
  str(q + "adaptor.activation", "relu");
  u32(q + "adaptor.downsample_rate", 1);
  u32(q + "decoder.n_layers", kDecLayers);
  u32(q + "decoder.hidden_size", kHidden);
  u32(q + "decoder.intermediate_size", kDecFf);
  u32(q + "decoder.n_heads", kHeads);
  u32(q + "decoder.n_kv_heads", kKvHeads);
  u32(q + "decoder.head_dim", kHeadDim);
  u32(q + "decoder.vocab_size", kVocab);
  u32(q + "decoder.max_position_embeddings", kPositions);
  f32(q + "decoder.rms_norm_eps", 1e-6f);
  f32(q + "decoder.rope_theta", 1000000.0f);
  str(q + "decoder.activation", "silu");
  str("tokenizer.ggml.model", "gpt2");
  str("tokenizer.ggml.pre", "qwen2");
  arr("tokenizer.ggml.tokens", v.pieces);
  arr("tokenizer.ggml.merges", v.merges);
  u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(v.eos));
  str("stt.frontend.type", "kaldi_fbank_lfr");
  u32("stt.frontend.num_mels", kMels);
  u32("stt.frontend.sample_rate", 16000);
  u32("stt.frontend.n_fft", 512);
  u32("stt.frontend.win_length", 400);
  u32("stt.frontend.hop_length", 160);
  str("stt.frontend.window", "hamming");
  str("stt.frontend.normalize", "none");
  str("stt.frontend.fbank_style", "kaldi_htk");
  f32("stt.frontend.dither", 0.0f);
  u32("stt.frontend.lfr_m", kLfrM);
  u32("stt.frontend.lfr_n", kLfrN);
}

void enc_block(ModelWriter& w, const std::string& p, int64_t in) {
  const int64_t d = kEncD, f = kEncFf;
  w.vec(p + ".norm_attn.weight", in, 1.0f);
  w.vec(p + ".norm_attn.bias", in);
  w.weight(p + ".attn.qkv.weight", {in, 3 * d});
  w.vec(p + ".attn.qkv.bias", 3 * d);
  w.weight(p + ".attn.out.weight", {d, d});
  w.vec(p + ".attn.out.bias", d);
  w.weight(p + ".attn.fsmn.weight", {kKernel, 1, d}, GGML_TYPE_F32);
  w.vec(p + ".norm_ffn.weight", d, 1.0f);
  w.vec(p + ".norm_ffn.bias", d);
  w.weight(p + ".ffn.fc1.weight", {d, f});
  w.vec(p + ".ffn.fc1.bias", f);
  w.weight(p + ".ffn.fc2.weight", {f, d});
  w.vec(p + ".ffn.fc2.bias", d);
}

void add_tensors(ModelWriter& w) {
  const int64_t d = kEncD, h = kHidden, fd = kDecFf, hd = kHeadDim;
  enc_block(w, "enc.encoders0.0", int64_t{kMels} * kLfrM);
  for (int i = 0; i + 1 < kEncBlocks; ++i) enc_block(w, "enc.encoders." + std::to_string(i), d);
  w.vec("enc.after_norm.weight", d, 1.0f);
  w.vec("enc.after_norm.bias", d);
  for (int i = 0; i < kTpBlocks; ++i) enc_block(w, "enc.tp_encoders." + std::to_string(i), d);
  w.vec("enc.tp_norm.weight", d, 1.0f);
  w.vec("enc.tp_norm.bias", d);
  w.weight("adaptor.linear1.weight", {d, kPreFfn});
  w.vec("adaptor.linear1.bias", kPreFfn);
  w.weight("adaptor.linear2.weight", {kPreFfn, h});
  w.vec("adaptor.linear2.bias", h);
  for (int l = 0; l < kAdaptorBlocks; ++l) {
    bench_model::audio_lm::write_enc_layer(w, "adaptor.blocks." + std::to_string(l) + ".", h, kBlockFfn);
  }
  w.weight("dec.token_embd.weight", {h, kVocab});
  for (int l = 0; l < kDecLayers; ++l) {
    const std::string b = "dec.layers." + std::to_string(l) + ".";
    bench_model::audio_lm::write_lm_layer(w, b, h, hd * kHeads, hd * kKvHeads, fd);
    w.vec(b + "attn.q_norm.weight", hd, 1.0f);
    w.vec(b + "attn.k_norm.weight", hd, 1.0f);
  }
  w.vec("dec.output_norm.weight", h, 1.0f);
}

transcribe_model* model() {
  static const bench_engine::ModelFile file("murmel_funasr_nano_bench.gguf", [](ModelWriter& w) {
    write_keys(w.gguf());
    add_tensors(w);
  });
  static const bench_engine::OwnedModel m = bench_engine::load(file);
  return m.get();
}

// Arguments: audio seconds, threads. Untrained weights never end the answer, so every
// run decodes the whole budget.
void BM_FunAsrNano(benchmark::State& state) {
  bench_engine::run_audio(state, model(), static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 0,
                          [](transcribe_status, transcribe_session*) { return kBudget; });
}

}  // namespace

BENCHMARK(BM_FunAsrNano)
    ->Name("FunAsrNano")
    ->ArgNames({"seconds", "threads"})
    ->ArgsProduct({{10, 60}, {2, 8}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

int main(int argc, char** argv) {
  return bench_engine::main_with_program_openmp(argc, argv);
}
