// The moonshine family at the size of its published tiny model (stem kernels 127, 7, 3
// with strides 64, 3, 2 and channels 288, 576, 288; width 288, 8 heads of 36; 6 encoder
// and 6 decoder layers; feed-forward 1152; 32768 tokens; 448 positions), built at run
// time with deterministic weights and a placeholder vocabulary. F16 and Q8_0 projections
// (the stem F16, norms and biases F32, as a converter writes them). One run of 10 s of
// audio per iteration, at 2 and 8 threads, on the per-token decoder (what the CPU uses)
// and on the reusable step graph. The weights are not trained, so decoding runs to the
// position cap: 448 tokens per run.
//
// Counters: RTF (run time / audio time), enc_ms (encoder and cross projection),
// ms_per_token (decoder time / tokens) and tokens.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/moonshine_shape.h"
#include "engine/core/engine.h"
#include "engine/families/moonshine/model.h"
#include "ggml.h"
#include "gguf.h"
#include "transcribe.h"

namespace {

constexpr int kD = 288, kHeads = 8, kLayers = 6, kFfn = 1152, kVocab = 32768, kPositions = 448;
constexpr int kSamples = 160000;  // 10 s at 16 kHz

// Writes the model file: keys first, then every tensor of the table.
std::string write_model(ggml_type linear) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("moonshine_bench_" + std::to_string(::getpid()) + "_" + ggml_type_name(linear) + ".gguf"))
                               .string();
  gguf_context* g = gguf_init_empty();
  gguf_set_val_str(g, "general.architecture", "moonshine");
  auto u32 = [&](const char* k, uint32_t v) { gguf_set_val_u32(g, k, v); };
  u32("stt.moonshine.encoder.n_layers", kLayers);
  u32("stt.moonshine.encoder.d_model", kD);
  u32("stt.moonshine.encoder.n_heads", kHeads);
  u32("stt.moonshine.encoder.ffn_dim", kFfn);
  gguf_set_val_str(g, "stt.moonshine.encoder.activation", "gelu");
  u32("stt.moonshine.decoder.n_layers", kLayers);
  u32("stt.moonshine.decoder.d_model", kD);
  u32("stt.moonshine.decoder.n_heads", kHeads);
  u32("stt.moonshine.decoder.ffn_dim", kFfn);
  gguf_set_val_str(g, "stt.moonshine.decoder.activation", "silu");
  u32("stt.moonshine.decoder.vocab_size", kVocab);
  u32("stt.moonshine.decoder.max_position_embeddings", kPositions);
  u32("stt.moonshine.bos_token_id", 1);
  u32("stt.moonshine.eos_token_id", 2);
  u32("stt.moonshine.pad_token_id", 0);
  u32("stt.moonshine.decoder_start_token_id", 1);
  const uint32_t channels[] = {kD, 2 * kD, kD}, kernels[] = {127, 7, 3}, strides[] = {64, 3, 2};
  gguf_set_arr_data(g, "stt.moonshine.conv_stem.channels", GGUF_TYPE_UINT32, channels, 3);
  gguf_set_arr_data(g, "stt.moonshine.conv_stem.kernel_sizes", GGUF_TYPE_UINT32, kernels, 3);
  gguf_set_arr_data(g, "stt.moonshine.conv_stem.strides", GGUF_TYPE_UINT32, strides, 3);
  bench::bench_model::moonshine::add_raw_frontend_and_vocab(g, kVocab);

  struct Spec {
    std::string name;
    ggml_type type;
    std::vector<int64_t> ne;
    float scale, offset;
  };
  std::vector<Spec> specs;
  const ggml_type f32 = GGML_TYPE_F32, f16 = GGML_TYPE_F16;
  const int64_t d = kD, f = kFfn;
  specs.push_back({"enc.conv.0.weight", f16, {127, 1, d}, 0.1f, 0});
  specs.push_back({"enc.conv.1.weight", f16, {7, d, 2 * d}, 0.02f, 0});
  specs.push_back({"enc.conv.1.bias", f32, {2 * d}, 0.01f, 0});
  specs.push_back({"enc.conv.2.weight", f16, {3, 2 * d, d}, 0.02f, 0});
  specs.push_back({"enc.conv.2.bias", f32, {d}, 0.01f, 0});
  specs.push_back({"enc.conv.norm.weight", f32, {d}, 0.1f, 1});
  specs.push_back({"enc.conv.norm.bias", f32, {d}, 0.01f, 0});
  specs.push_back({"enc.final_norm.weight", f32, {d}, 0.1f, 1});
  for (int l = 0; l < kLayers; ++l) {
    const std::string p = "enc.blocks." + std::to_string(l) + ".";
    specs.push_back({p + "norm_attn.weight", f32, {d}, 0.1f, 1});
    for (const char* n : {"q", "k", "v", "out"}) specs.push_back({p + "attn." + n + ".weight", linear, {d, d}, 0.05f, 0});
    specs.push_back({p + "norm_ffn.weight", f32, {d}, 0.1f, 1});
    specs.push_back({p + "ffn.fc1.weight", linear, {d, f}, 0.05f, 0});
    specs.push_back({p + "ffn.fc1.bias", f32, {f}, 0.01f, 0});
    specs.push_back({p + "ffn.fc2.weight", linear, {f, d}, 0.03f, 0});
    specs.push_back({p + "ffn.fc2.bias", f32, {d}, 0.01f, 0});
  }
  specs.push_back({"dec.token_embd.weight", linear, {d, kVocab}, 0.5f, 0});
  specs.push_back({"dec.final_norm.weight", f32, {d}, 0.1f, 1});
  for (int l = 0; l < kLayers; ++l) {
    const std::string p = "dec.blocks." + std::to_string(l) + ".";
    for (const char* n : {"norm_self", "norm_cross", "norm_ffn"}) specs.push_back({p + n + ".weight", f32, {d}, 0.1f, 1});
    for (const char* a : {"self_attn", "cross_attn"}) {
      for (const char* n : {"q", "k", "v", "out"}) specs.push_back({p + a + "." + n + ".weight", linear, {d, d}, 0.05f, 0});
    }
    specs.push_back({p + "ffn.fc1.weight", linear, {d, 2 * f}, 0.05f, 0});
    specs.push_back({p + "ffn.fc1.bias", f32, {2 * f}, 0.01f, 0});
    specs.push_back({p + "ffn.fc2.weight", linear, {f, d}, 0.03f, 0});
    specs.push_back({p + "ffn.fc2.bias", f32, {d}, 0.01f, 0});
  }

  size_t bytes = 0;
  for (const Spec& s : specs) {
    int64_t n = 1;
    for (int64_t e : s.ne) n *= e;
    bytes += ggml_row_size(s.type, n) + ggml_tensor_overhead() + 64;
  }
  ggml_init_params ip{bytes, nullptr, false};
  ggml_context* ctx = ggml_init(ip);
  std::vector<float> values;
  uint32_t seed = 12345;
  for (const Spec& s : specs) {
    ggml_tensor* t = ggml_new_tensor(ctx, s.type, static_cast<int>(s.ne.size()), s.ne.data());
    ggml_set_name(t, s.name.c_str());
    const int64_t n = ggml_nelements(t);
    values.resize(static_cast<size_t>(n));
    for (auto& v : values) {
      seed = seed * 1664525u + 1013904223u;
      v = s.offset + s.scale * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
    }
    if (s.type == GGML_TYPE_F32) {
      std::copy(values.begin(), values.end(), static_cast<float*>(t->data));
    } else if (s.type == GGML_TYPE_F16) {
      ggml_fp32_to_fp16_row(values.data(), static_cast<ggml_fp16_t*>(t->data), n);
    } else {
      ggml_quantize_chunk(s.type, values.data(), t->data, 0, n / s.ne[0], s.ne[0], nullptr);
    }
    gguf_add_tensor(g, t);
  }
  const bool ok = gguf_write_to_file(g, path.c_str(), false);
  gguf_free(g);
  ggml_free(ctx);
  return ok ? path : std::string();
}

struct Loaded {
  std::string path;
  transcribe_model* model = nullptr;
};

// One model per weight type for the whole program; the files are removed at exit.
Loaded& model_for(ggml_type linear) {
  static std::map<ggml_type, Loaded> models;
  static struct Cleanup {
    ~Cleanup() {
      for (auto& [type, m] : models) {
        transcribe_model_free(m.model);
        std::filesystem::remove(m.path);
      }
    }
  } cleanup;
  Loaded& m = models[linear];
  if (m.model == nullptr) {
    m.path = write_model(linear);
    if (!m.path.empty()) transcribe_model_load_file(m.path.c_str(), nullptr, &m.model);
  }
  return m;
}

void BM_MoonshineRun(benchmark::State& state, ggml_type linear) {
  const int threads = static_cast<int>(state.range(0));
  const bool step_graph = state.range(1) != 0;
  Loaded& m = model_for(linear);
  if (m.model == nullptr) {
    state.SkipWithError("model could not be built or loaded");
    return;
  }
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  transcribe_session* session = nullptr;
  if (transcribe_session_init(m.model, &sp, &session) != TRANSCRIBE_OK) {
    state.SkipWithError("session failed");
    return;
  }
  auto* s = static_cast<transcribe::moonshine::MoonshineSession*>(session);
  s->gpu_paths = step_graph;
  std::vector<float> pcm(kSamples);
  for (int i = 0; i < kSamples; ++i) {
    pcm[static_cast<size_t>(i)] = 0.3f * std::sin(0.05f * i) + 0.1f * std::sin(0.0031f * i * (1.0f + 0.0001f * i));
  }
  double run_s = 0, enc_ms = 0, dec_ms = 0, tokens = 0;
  for (auto _ : state) {
    const transcribe_status st = transcribe_run(session, pcm.data(), kSamples, nullptr);
    if (st != TRANSCRIBE_OK && st != TRANSCRIBE_ERR_OUTPUT_TRUNCATED) {
      state.SkipWithError("run failed");
      break;
    }
    run_s += static_cast<double>(s->encode_us + s->decode_us) / 1e6;
    enc_ms += static_cast<double>(s->encode_us) / 1e3;
    dec_ms += static_cast<double>(s->decode_us) / 1e3;
    tokens += s->cache.n_past;  // one token chosen per position written
  }
  const double it = static_cast<double>(state.iterations());
  if (it > 0) {
    state.counters["RTF"] = run_s / it / (kSamples / 16000.0);
    state.counters["enc_ms"] = enc_ms / it;
    state.counters["ms_per_token"] = tokens > 0 ? dec_ms / tokens : 0;
    state.counters["tokens"] = tokens / it;
  }
  transcribe_session_free(session);
}

}  // namespace

// Arguments: threads, decoder path (0 per token, 1 step graph).
BENCHMARK_CAPTURE(BM_MoonshineRun, f16, GGML_TYPE_F16)
    ->ArgsProduct({{2, 8}, {0, 1}})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_MoonshineRun, q8_0, GGML_TYPE_Q8_0)
    ->ArgsProduct({{2, 8}, {0, 1}})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
