// Tokens per second of the polish sidecar's engine on a stand-in for the primary polish
// model: a "llama" model of its sizes (1536 wide, 28 layers, 12 query and 2 key/value
// heads, 8960 feed-forward, 151936 tokens, tied embeddings) in its quantisation (Q4_K
// with Q6_K for the value and down projections), with seeded random weights written at
// benchmark time, then removed. Prompt time of a 120-word dictation and the rate of 64
// generated tokens, at 2 and 4 threads.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"
#include "bench/engine_bench.h"
#include "llama.h"
#include "polish/sidecar/engine.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kEmbd = 1536, kLayers = 28, kHeads = 12, kKvHeads = 2, kFf = 8960, kVocab = 151936;

struct Meta {
  gguf_context* gguf = gguf_init_empty();
  ggml_context* ctx = ggml_init({ggml_tensor_overhead() * 1024, nullptr, true});
  ~Meta() {
    gguf_free(gguf);
    ggml_free(ctx);
  }
  void add(const std::string& name, ggml_type type, std::vector<int64_t> ne) {
    ggml_tensor* t = ggml_new_tensor(ctx, type, static_cast<int>(ne.size()), ne.data());
    ggml_set_name(t, name.c_str());
    gguf_add_tensor(gguf, t);
  }
};

// Writes the model tensor by tensor, quantising a few rows at a time, so the file is
// never held in memory.
void write_model(const fs::path& path) {
  Meta m;
  auto* g = m.gguf;
  gguf_set_val_str(g, "general.architecture", "llama");
  gguf_set_val_u32(g, "llama.context_length", 32768);
  gguf_set_val_u32(g, "llama.embedding_length", kEmbd);
  gguf_set_val_u32(g, "llama.block_count", kLayers);
  gguf_set_val_u32(g, "llama.feed_forward_length", kFf);
  gguf_set_val_u32(g, "llama.attention.head_count", kHeads);
  gguf_set_val_u32(g, "llama.attention.head_count_kv", kKvHeads);
  gguf_set_val_u32(g, "llama.rope.dimension_count", kEmbd / kHeads);
  gguf_set_val_f32(g, "llama.rope.freq_base", 1000000.0f);
  gguf_set_val_f32(g, "llama.attention.layer_norm_rms_epsilon", 1e-6f);
  std::vector<std::string> names = {"<unk>", "<s>", "</s>"};
  std::vector<int32_t> types = {2, 3, 3};
  for (int b = 0; b < 256; ++b) {
    char n[8];
    std::snprintf(n, sizeof n, "<0x%02X>", b);
    names.emplace_back(n);
    types.push_back(6);
  }
  while (static_cast<int64_t>(names.size()) < kVocab) {
    names.push_back("\u2581w" + std::to_string(names.size()));
    types.push_back(1);
  }
  std::vector<const char*> cnames;
  for (const auto& n : names) cnames.push_back(n.c_str());
  std::vector<float> scores(names.size(), 0.0f);
  gguf_set_val_str(g, "tokenizer.ggml.model", "llama");
  gguf_set_arr_str(g, "tokenizer.ggml.tokens", cnames.data(), cnames.size());
  gguf_set_arr_data(g, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, scores.data(), scores.size());
  gguf_set_arr_data(g, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
  gguf_set_val_u32(g, "tokenizer.ggml.unknown_token_id", 0);
  gguf_set_val_u32(g, "tokenizer.ggml.bos_token_id", 1);
  gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", 2);

  const int64_t kv = kEmbd / kHeads * kKvHeads;
  m.add("token_embd.weight", GGML_TYPE_Q4_K, {kEmbd, kVocab});
  m.add("output_norm.weight", GGML_TYPE_F32, {kEmbd});
  for (int64_t l = 0; l < kLayers; ++l) {
    const auto p = "blk." + std::to_string(l) + ".";
    m.add(p + "attn_norm.weight", GGML_TYPE_F32, {kEmbd});
    m.add(p + "attn_q.weight", GGML_TYPE_Q4_K, {kEmbd, kEmbd});
    m.add(p + "attn_k.weight", GGML_TYPE_Q4_K, {kEmbd, kv});
    m.add(p + "attn_v.weight", GGML_TYPE_Q6_K, {kEmbd, kv});
    m.add(p + "attn_output.weight", GGML_TYPE_Q4_K, {kEmbd, kEmbd});
    m.add(p + "ffn_norm.weight", GGML_TYPE_F32, {kEmbd});
    m.add(p + "ffn_gate.weight", GGML_TYPE_Q4_K, {kEmbd, kFf});
    m.add(p + "ffn_up.weight", GGML_TYPE_Q4_K, {kEmbd, kFf});
    m.add(p + "ffn_down.weight", GGML_TYPE_Q6_K, {kFf, kEmbd});
  }

  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || !gguf_write_to_file_ptr(g, f, true)) throw std::runtime_error("cannot write the benchmark model");
  const size_t align = gguf_get_alignment(g);
  std::mt19937 rng(7);
  std::vector<float> rows;
  std::vector<uint8_t> out;
  for (int64_t i = 0; i < gguf_get_n_tensors(g); ++i) {
    const ggml_tensor* t = ggml_get_tensor(m.ctx, gguf_get_tensor_name(g, i));
    const int64_t n_per_row = t->ne[0], nrows = ggml_nrows(t);
    const float scale = t->type == GGML_TYPE_F32 ? 0.0f : std::sqrt(3.0f / static_cast<float>(n_per_row));
    std::uniform_real_distribution<float> u(-scale, scale);
    size_t written = 0;
    for (int64_t r0 = 0; r0 < nrows; r0 += 256) {
      const int64_t nr = std::min<int64_t>(256, nrows - r0);
      rows.resize(static_cast<size_t>(nr * n_per_row));
      for (auto& v : rows) v = t->type == GGML_TYPE_F32 ? 1.0f : u(rng);
      if (t->type == GGML_TYPE_F32) {
        std::fwrite(rows.data(), sizeof(float), rows.size(), f);
        written += rows.size() * sizeof(float);
      } else {
        out.resize(ggml_row_size(t->type, n_per_row) * static_cast<size_t>(nr));
        const size_t n = ggml_quantize_chunk(t->type, rows.data(), out.data(), 0, nr, n_per_row, nullptr);
        std::fwrite(out.data(), 1, n, f);
        written += n;
      }
    }
    const std::vector<uint8_t> pad(GGML_PAD(written, align) - written, 0);
    std::fwrite(pad.data(), 1, pad.size(), f);
  }
  if (std::fclose(f) != 0) throw std::runtime_error("cannot close the benchmark model");
}

struct Model {
  fs::path path = fs::temp_directory_path() / "murmel_polish_bench.gguf";
  Model() {
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    llama_backend_init();
    write_model(path);
  }
  ~Model() { fs::remove(path); }
};

Model& model() {
  static Model m;
  return m;
}

std::string dictation(int words) {
  static const char* kWords[] = {"so", "the", "plan", "for", "next", "week", "is", "to", "finish", "review"};
  std::string s;
  for (int i = 0; i < words; ++i) s += std::string(i ? " " : "") + kWords[i % 10];
  return s;
}

void BM_PolishTokensPerSecond(benchmark::State& state) {
  auto engine = polish::polish_sidecar::Engine::load(model().path, static_cast<int>(state.range(0)));
  if (!engine) {
    state.SkipWithError("the benchmark model did not load");
    return;
  }
  const polish::polish_sidecar::Prompt prompt{"Rewrite the dictated text.", dictation(120)};
  constexpr std::uint32_t kOut = 64;
  double gen_seconds = 0, tokens = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto g = engine->generate(prompt, std::nullopt, kOut, t0 + std::chrono::minutes(5), /*stop_at_end=*/false);
    const auto t1 = std::chrono::steady_clock::now();
    if (!g) {
      state.SkipWithError("generation failed");
      return;
    }
    gen_seconds += std::chrono::duration<double>(t1 - t0).count();
    tokens += g->out_tokens;
  }
  state.counters["tokens_per_second"] = tokens / gen_seconds;
  state.counters["tokens"] = tokens / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PolishTokensPerSecond)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Prompt processing alone: one generated token after the prompt.
void BM_PolishPromptMs(benchmark::State& state) {
  auto engine = polish::polish_sidecar::Engine::load(model().path, static_cast<int>(state.range(0)));
  if (!engine) {
    state.SkipWithError("the benchmark model did not load");
    return;
  }
  const polish::polish_sidecar::Prompt prompt{"Rewrite the dictated text.", dictation(120)};
  for (auto _ : state) {
    auto g = engine->generate(prompt, std::nullopt, 1, std::chrono::steady_clock::now() + std::chrono::minutes(5), false);
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_PolishPromptMs)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::bench_engine::main_with_passive_openmp(argc, argv);
}
