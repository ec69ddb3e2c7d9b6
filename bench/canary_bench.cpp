// A canary model of a large shape, built at run time with random F16 weights and
// loaded through the engine as the application loads it: decoder width 1024 and a
// 5001-piece vocabulary, otherwise placeholder sizes (encoder width 1024, 24 layers,
// 8 heads, feed-forward 4096, kernel 9, 256 subsampling channels; decoder 8 layers,
// 8 heads, feed-forward 4096, 1024 positions). Each case decodes 10 s or 30 s of
// synthetic audio with 2 or 8 threads.
//
// The weights are not trained, so the decoder never ends by itself: the session's cache
// holds the five-token prompt and 64 more, so every run decodes 64 tokens and ends as
// truncated. Counters: RTF (run time / audio time), encode_ms, decode_ms, ms_per_token
// (decoder time / tokens), tokens and peak_MiB. OpenMP workers wait as the
// program's do (base/openmp_waiting.h) unless the caller chose otherwise.
//
//   bench/canary_bench --benchmark_filter='Canary/seconds:10/threads:2'
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/family_bench.h"
#include "bench/engine_bench.h"
#include "bench/fast_conformer_shape.h"
#include "bench/streamed_model_writer.h"
#include "transcribe.h"

namespace {

using bench::bench_model::Fill;
using bench::bench_model::ModelWriter;

using bench::bench_model::fast_conformer::kD;
using bench::bench_model::fast_conformer::kHeads;
using bench::bench_model::fast_conformer::kMels;
constexpr int kDecLayers = 8, kDecFf = 4096, kVocab = 5001, kPositions = 1024;
constexpr int kPrompt = 5, kTokens = 64;

void write_keys(gguf_context* g) {
  const bench::bench_model::Keys k{g};
  const std::string ck = "stt.canary.";
  k.str("general.architecture", "canary");
  bench::bench_model::fast_conformer::write_keys(g, ck);
  k.u32(ck + "decoder.n_layers", kDecLayers);
  k.u32(ck + "decoder.d_model", kD);
  k.u32(ck + "decoder.n_heads", kHeads);
  k.u32(ck + "decoder.d_ff", kDecFf);
  k.u32(ck + "decoder.max_position", kPositions);
  k.u32(ck + "decoder.vocab_size", kVocab);
  k.str(ck + "decoder.activation", "relu");
  k.str(ck + "tokenizer.prompt_format", "canary");
  // Special pieces first, then word pieces.
  const char* specials[] = {"<unk>",    "<|endoftext|>", "<|startoftranscript|>", "<|en|>", "<|transcribe|>",
                            "<|pnc|>", "<|nopnc|>",     "<pad>"};
  k.i32(ck + "special.endoftext_id", 1);
  k.i32(ck + "special.startoftranscript_id", 2);
  k.i32(ck + "special.lang.en_id", 3);
  k.i32(ck + "special.transcribe_id", 4);
  k.i32(ck + "special.pnc_id", 5);
  k.i32(ck + "special.nopnc_id", 6);
  k.i32(ck + "special.pad_id", 7);
  const char* langs[] = {"en"};
  gguf_set_arr_str(g, (ck + "tokenizer.lang_codes").c_str(), langs, 1);
  std::vector<std::string> pieces(std::begin(specials), std::end(specials));
  while (static_cast<int>(pieces.size()) < kVocab) pieces.push_back("\xE2\x96\x81w" + std::to_string(pieces.size()));
  k.str("tokenizer.ggml.model", "unigram");
  k.strs("tokenizer.ggml.tokens", pieces);
}

void add_tensors(ModelWriter& w) {
  const int64_t d = kD, fd = kDecFf;
  bench::bench_model::fast_conformer::add_tensors(w, kMels / 8, GGML_TYPE_F16);
  w.weight("dec.embed.token.weight", {d, kVocab});
  w.tensor("dec.embed.pos_enc", GGML_TYPE_F32, {d, kPositions}, Fill{0.1f, 0.0f});
  w.vec("dec.embed.norm.weight", d, 1.0f);
  w.vec("dec.embed.norm.bias", d);
  for (int l = 0; l < kDecLayers; ++l) {
    const std::string b = "dec.layer." + std::to_string(l) + ".";
    for (const char* n : {"norm1", "norm2", "norm3"}) {
      w.vec(b + n + ".weight", d, 1.0f);
      w.vec(b + n + ".bias", d);
    }
    for (const char* a : {"self_attn.", "cross_attn."}) {
      for (const char* n : {"q", "k", "v", "o"}) {
        w.weight(b + a + n + ".weight", {d, d});
        w.vec(b + a + n + ".bias", d);
      }
    }
    w.weight(b + "ffn.up.weight", {d, fd});
    w.vec(b + "ffn.up.bias", fd);
    w.weight(b + "ffn.down.weight", {fd, d});
    w.vec(b + "ffn.down.bias", d);
  }
  w.vec("dec.norm.weight", d, 1.0f);
  w.vec("dec.norm.bias", d);
  w.weight("dec.head.weight", {d, kVocab});
  w.vec("dec.head.bias", kVocab);
}

}  // namespace

int main(int argc, char** argv) {
  // Every piece but the specials starts a word.
  return bench::bench_engine::audio_bench_main(
      argc, argv, "Canary", {"murmel_canary_bench.gguf", write_keys, add_tensors},
      [](transcribe_status, transcribe_session* s) { return bench::bench_engine::word_count(s); }, {10, 30},
      kPrompt + kTokens);
}
