#pragma once
// What the benchmarks of the speech families share around their synthetic models: gguf
// keys set by name, the keys of a causal-LM decoder and of a short-time Fourier front
// end, a byte-level BPE vocabulary with its specials at the end, the model written and
// loaded once, and a run registered over audio lengths and thread counts.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "bench/engine_bench.h"
#include "bench/streamed_model_writer.h"
#include "engine/core/byte_level_testutil.h"

namespace bench::bench_model {

// Sets the keys of one gguf context.
struct Keys {
  gguf_context* g;
  void u32(const std::string& k, uint32_t x) const { gguf_set_val_u32(g, k.c_str(), x); }
  void i32(const std::string& k, int32_t x) const { gguf_set_val_i32(g, k.c_str(), x); }
  void f32(const std::string& k, float x) const { gguf_set_val_f32(g, k.c_str(), x); }
  void str(const std::string& k, const char* x) const { gguf_set_val_str(g, k.c_str(), x); }
  void strs(const std::string& k, const std::vector<std::string>& x) const {
    std::vector<const char*> ptrs;
    for (const std::string& s : x) ptrs.push_back(s.c_str());
    gguf_set_arr_str(g, k.c_str(), ptrs.data(), ptrs.size());
  }
};

// A causal-LM decoder: its keys go under a prefix such as "stt.<family>.decoder.".
struct LmKeys {
  uint32_t layers, hidden, ff, heads, kv_heads, head_dim;
  float eps, theta;
  uint32_t positions, vocab;
  // The activation's key and value; a null key writes none.
  const char* act_key = "hidden_act";
  const char* act = "silu";
};

inline void write_lm_keys(const Keys& k, const std::string& p, const LmKeys& s) {
  k.u32(p + "n_layers", s.layers);
  k.u32(p + "hidden_size", s.hidden);
  k.u32(p + "intermediate_size", s.ff);
  k.u32(p + "n_heads", s.heads);
  k.u32(p + "n_kv_heads", s.kv_heads);
  k.u32(p + "head_dim", s.head_dim);
  k.f32(p + "rms_norm_eps", s.eps);
  k.f32(p + "rope_theta", s.theta);
  k.u32(p + "max_position_embeddings", s.positions);
  k.u32(p + "vocab_size", s.vocab);
  if (s.act_key != nullptr) k.str(p + s.act_key, s.act);
}

// A short-time Fourier front end at 16 kHz with 25 ms windows every 10 ms; a null type,
// window or normalization writes no key.
struct StftKeys {
  const char* type;
  uint32_t mels, n_fft;
  const char* window;
  const char* normalize;
};

inline void write_stft_keys(const Keys& k, const StftKeys& s) {
  if (s.type != nullptr) k.str("stt.frontend.type", s.type);
  k.u32("stt.frontend.num_mels", s.mels);
  k.u32("stt.frontend.sample_rate", 16000);
  k.u32("stt.frontend.n_fft", s.n_fft);
  k.u32("stt.frontend.win_length", 400);
  k.u32("stt.frontend.hop_length", 160);
  if (s.window != nullptr) k.str("stt.frontend.window", s.window);
  if (s.normalize != nullptr) k.str("stt.frontend.normalize", s.normalize);
}

// A mel front end without dither or pre-emphasis whose filters span 0 to 8 kHz.
inline void write_plain_mel_range_keys(const Keys& k) {
  k.f32("stt.frontend.dither", 0.0f);
  k.f32("stt.frontend.pre_emphasis", 0.0f);
  k.f32("stt.frontend.f_min", 0.0f);
  k.f32("stt.frontend.f_max", 8000.0f);
}

struct BpeVocab {
  std::vector<std::string> pieces, merges;
  int32_t first_special = -1;  // the id of the first special piece
};

// Bytes at their own ids, `words` with the merges that build them, word pieces up to
// `size`, then `specials` at the end.
inline BpeVocab bpe_vocab(size_t size, std::initializer_list<std::string> words,
                          std::initializer_list<const char*> specials) {
  using transcribe::testutil::byte_level;
  BpeVocab v;
  v.pieces = transcribe::testutil::byte_chars();
  transcribe::testutil::add_merged_words(words, v.pieces, v.merges);
  const size_t n_words = size - specials.size();
  while (v.pieces.size() < n_words) v.pieces.push_back(byte_level(" w") + std::to_string(v.pieces.size()));
  v.first_special = static_cast<int32_t>(v.pieces.size());
  for (const char* s : specials) v.pieces.push_back(s);
  return v;
}

// The tokenizer keys of a byte-level BPE vocabulary (merges only where it has some).
inline void write_bpe_keys(const Keys& k, const char* pre, const BpeVocab& v) {
  k.str("tokenizer.ggml.model", "gpt2");
  k.str("tokenizer.ggml.pre", pre);
  k.strs("tokenizer.ggml.tokens", v.pieces);
  if (!v.merges.empty()) k.strs("tokenizer.ggml.merges", v.merges);
}

}  // namespace bench::bench_model

namespace bench::bench_engine {

// A model file written by `fill`, loaded once; the model is freed before the file goes.
struct LoadedModel {
  LoadedModel(const std::string& name, const std::function<void(bench_model::ModelWriter&)>& fill)
      : file(name, fill), model(load(file)) {}
  // The model `write_keys` and then `add_tensors` make.
  LoadedModel(const std::string& name, void (*write_keys)(gguf_context*),
              void (*add_tensors)(bench_model::ModelWriter&))
      : LoadedModel(name, [=](bench_model::ModelWriter& w) {
          write_keys(w.gguf());
          add_tensors(w);
        }) {}
  transcribe_model* get() const { return model.get(); }
  ModelFile file;
  OwnedModel model;
};

using TokensOf = std::function<int(transcribe_status, transcribe_session*)>;

// A run that decoded the whole budget of `n` tokens, as untrained weights do.
inline TokensOf whole_budget(int n) {
  return [n](transcribe_status, transcribe_session*) { return n; };
}

// Registers `fn` as `name` once per audio length in `seconds` (its first argument) and
// thread count (2 and 8, its second), one timed iteration each.
inline benchmark::internal::Benchmark* register_over_audio(const std::string& name,
                                                            const std::function<void(benchmark::State&)>& fn,
                                                            std::vector<int64_t> seconds) {
  return benchmark::RegisterBenchmark(name.c_str(), fn)
      ->ArgNames({"seconds", "threads"})
      ->ArgsProduct({std::move(seconds), {2, 8}})
      ->Iterations(1)
      ->Unit(benchmark::kSecond)
      ->UseRealTime();
}

// Registers `name`: run_audio on the model `model` returns, with `n_ctx` positions, over
// the audio lengths in `seconds` and 2 and 8 threads.
inline benchmark::internal::Benchmark* register_audio_runs(const std::string& name, transcribe_model* (*model)(),
                                                            TokensOf tokens_of, std::vector<int64_t> seconds,
                                                            int32_t n_ctx = 0) {
  return register_over_audio(
      name,
      [=](benchmark::State& state) {
        run_audio(state, model(), static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), n_ctx,
                  tokens_of);
      },
      std::move(seconds));
}

// The synthetic model of a benchmark program: its file's name under the temporary
// folder, and what writes its keys and then its tensors.
struct ModelSpec {
  const char* file;
  void (*write_keys)(gguf_context*);
  void (*add_tensors)(bench_model::ModelWriter&);
};

// The main of a program that only times runs of `name` (register_audio_runs) on the model
// `spec` makes, written and loaded on first use and removed at exit.
inline int audio_bench_main(int argc, char** argv, const std::string& name, ModelSpec spec, TokensOf tokens_of,
                            std::vector<int64_t> seconds, int32_t n_ctx = 0) {
  static ModelSpec made;
  made = spec;
  register_audio_runs(
      name,
      [] {
        static const LoadedModel m(made.file, made.write_keys, made.add_tensors);
        return m.get();
      },
      std::move(tokens_of), std::move(seconds), n_ctx);
  return main_with_program_openmp(argc, argv);
}

}  // namespace bench::bench_engine
