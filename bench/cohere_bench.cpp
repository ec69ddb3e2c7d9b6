// The cohere_asr family at a stand-in size (dimensions in kShape): a 24-layer conformer
// encoder of width 1024 (8 heads, feed-forward 4096, kernel 9, 256 stem channels) and a
// 4-layer decoder of width 1024 over 16384 tokens. F16 matrices and convolution kernels,
// F32 norms, biases and tables, as a converter writes them; deterministic weights and a
// placeholder vocabulary, written to a temporary file and loaded on the CPU.
//
// Encode: the encoder's share of a run (transcribe_run's encode time) over 10 s and 30 s
// of audio, the head biased so that the run ends after the prompt. Decode: one token
// through the per-step decoder graph (what the CPU runs, graph building included) after
// a 10 s encode. Both at 1, 2 and 8 threads.
// OpenMP workers wait as the
// program's do (base/openmp_waiting.h) unless the caller chose otherwise.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/engine_bench.h"
#include "engine/families/cohere/graphs.h"
#include "engine/families/cohere/model.h"
#include "engine/families/cohere/model_table_testutil.h"
#include "ggml.h"
#include "gguf.h"
#include "transcribe.h"

namespace {

using namespace transcribe::cohere;

struct Shape {
  int d, layers, heads, ff, kernel, channels;
  int hidden, dec_layers, dec_heads, inner, vocab, positions;
};
constexpr Shape kShape{1024, 24, 8, 4096, 9, 256, 1024, 4, 8, 4096, 16384, 1024};

transcribe::cohere_test::Tiny stand_in() {
  transcribe::cohere_test::Tiny t;
  t.d = kShape.d;
  t.enc_layers = kShape.layers;
  t.heads = kShape.heads;
  t.ff = kShape.ff;
  t.kernel = kShape.kernel;
  t.channels = kShape.channels;
  t.hidden = kShape.hidden;
  t.dec_layers = kShape.dec_layers;
  t.dec_heads = kShape.dec_heads;
  t.inner = kShape.inner;
  t.max_seq_len = kShape.positions;
  t.matrix_type = GGML_TYPE_F16;
  t.conv_type = GGML_TYPE_F16;
  t.pw_type = GGML_TYPE_F16;
  t.vocab = transcribe::cohere_test::pieces();
  for (int i = static_cast<int>(t.vocab.size()); i < kShape.vocab; ++i) t.vocab.push_back("<|x" + std::to_string(i) + "|>");
  return t;
}

// The builder calls of the test tables, straight onto a GGUF context.
struct Keys {
  gguf_context* g;
  Keys& arch(const std::string& name) { return str("general.architecture", name); }
  Keys& str(const std::string& key, const std::string& value) {
    gguf_set_val_str(g, key.c_str(), value.c_str());
    return *this;
  }
  Keys& kv(const std::string& key, gguf_type type, double value) {
    if (type == GGUF_TYPE_UINT32) gguf_set_val_u32(g, key.c_str(), static_cast<uint32_t>(value));
    if (type == GGUF_TYPE_FLOAT32) gguf_set_val_f32(g, key.c_str(), static_cast<float>(value));
    if (type == GGUF_TYPE_BOOL) gguf_set_val_bool(g, key.c_str(), value != 0.0);
    return *this;
  }
  Keys& str_arr(const std::string& key, const std::vector<std::string>& values) {
    std::vector<const char*> ptrs;
    for (const auto& s : values) ptrs.push_back(s.c_str());
    gguf_set_arr_str(g, key.c_str(), ptrs.data(), static_cast<int>(ptrs.size()));
    return *this;
  }
};

// Deterministic values: norms and variances near 1, everything else small.
std::vector<uint8_t> values(const transcribe::cohere_test::TensorSpec& t, uint32_t seed, float head_end_boost) {
  size_t n = 1;
  for (int64_t e : t.ne) n *= static_cast<size_t>(e);
  const bool unit = (t.name.find("norm") != std::string::npos && t.name.ends_with(".weight")) ||
                    t.name.ends_with("bn.weight") || t.name.ends_with("running_var");
  std::vector<float> v(n);
  uint32_t x = seed * 2654435761u + 12345u;
  for (float& f : v) {
    x = x * 1664525u + 1013904223u;
    f = (unit ? 1.0f : 0.0f) + 0.04f * (static_cast<float>(x >> 8) / 8388608.0f - 1.0f);
  }
  if (t.name == "head.bias") v[static_cast<size_t>(transcribe::cohere_test::kEos)] += head_end_boost;
  std::vector<uint8_t> out;
  if (t.type == GGML_TYPE_F16) {
    out.resize(n * 2);
    ggml_fp32_to_fp16_row(v.data(), reinterpret_cast<ggml_fp16_t*>(out.data()), static_cast<int64_t>(n));
  } else {
    out.resize(n * 4);
    std::memcpy(out.data(), v.data(), out.size());
  }
  return out;
}

// head_end_boost: added to the end token's head bias (large: every run ends after its prompt).
std::string write_gguf(float head_end_boost) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("cohere_bench_" + std::to_string(::getpid()) + "_" + std::to_string(int(head_end_boost)) + ".gguf");
  const transcribe::cohere_test::Tiny t = stand_in();
  gguf_context* g = gguf_init_empty();
  Keys keys{g};
  transcribe::cohere_test::add_keys(keys, t);
  const auto table = transcribe::cohere_test::tensors(t);
  ggml_init_params ip{table.size() * ggml_tensor_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  std::vector<std::vector<uint8_t>> data;
  data.reserve(table.size());
  uint32_t seed = 1;
  for (const auto& spec : table) {
    ggml_tensor* x = ggml_new_tensor(ctx, spec.type, static_cast<int>(spec.ne.size()), spec.ne.data());
    ggml_set_name(x, spec.name.c_str());
    data.push_back(values(spec, seed++, head_end_boost));
    x->data = data.back().data();
    gguf_add_tensor(g, x);
  }
  gguf_write_to_file(g, path.c_str(), false);
  gguf_free(g);
  ggml_free(ctx);
  return path.string();
}

std::vector<float> audio(double seconds) {
  std::vector<float> pcm(static_cast<size_t>(seconds * 16000));
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.2f * std::sin(static_cast<float>(i) * 0.05f);
  return pcm;
}

// A loaded model with one session, kept for the whole program.
struct Fixture {
  std::string path;
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
  explicit Fixture(float head_end_boost) : path(write_gguf(head_end_boost)) {
    transcribe_model_load_params lp;
    transcribe_model_load_params_init(&lp);
    lp.backend = TRANSCRIBE_BACKEND_CPU;
    if (transcribe_model_load_file(path.c_str(), &lp, &model) != TRANSCRIBE_OK) std::abort();
    if (transcribe_session_init(model, nullptr, &session) != TRANSCRIBE_OK) std::abort();
  }
  ~Fixture() {
    transcribe_session_free(session);
    transcribe_model_free(model);
    std::filesystem::remove(path);
  }
  CohereSession& s() { return *static_cast<CohereSession*>(session); }
  const CohereModel& m() { return *static_cast<const CohereModel*>(model); }
};

Fixture& ends_after_prompt() {
  static Fixture f(1000.0f);
  return f;
}

void BM_Encode(benchmark::State& state, double seconds) {
  Fixture& f = ends_after_prompt();
  f.s().n_threads = static_cast<int32_t>(state.range(0));
  const std::vector<float> pcm = audio(seconds);
  for (auto _ : state) {
    if (transcribe_run(f.session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr) != TRANSCRIBE_OK) std::abort();
    transcribe_timings t;
    transcribe_timings_init(&t);
    transcribe_get_timings(f.session, &t);
    state.SetIterationTime(t.encode_ms / 1000.0);
  }
}

void BM_DecodeToken(benchmark::State& state) {
  Fixture& f = ends_after_prompt();
  f.s().n_threads = static_cast<int32_t>(state.range(0));
  const std::vector<float> pcm = audio(10.0);
  // A run leaves the cross keys and values of 10 s and the prompt in the session's cache.
  if (transcribe_run(f.session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr) != TRANSCRIBE_OK) std::abort();
  CohereSession& s = f.s();
  const CohereModel& m = f.m();
  const int32_t t_enc = s.kv.t_enc;
  ggml_context* ctx = nullptr;
  int32_t pos = k_prompt_length, token = 20;
  for (auto _ : state) {
    if (ctx != nullptr) ggml_free(ctx);
    ggml_init_params ip{4 << 20, nullptr, true};
    ctx = ggml_init(ip);
    const DecoderGraph g = build_decoder_graph_kv(ctx, m.w, m.hp, s.kv, 1, pos, t_enc, true, s.flash_dec);
    ggml_backend_sched_reset(s.sched);
    if (g.graph == nullptr || !ggml_backend_sched_alloc_graph(s.sched, g.graph)) std::abort();
    ggml_backend_tensor_set(g.token_ids, &token, 0, sizeof token);
    ggml_backend_tensor_set(g.pos_ids, &pos, 0, sizeof pos);
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) std::abort();
    ggml_backend_tensor_get(g.argmax, &token, 0, sizeof token);
    pos = pos + 1 < 200 ? pos + 1 : k_prompt_length;
  }
  if (ctx != nullptr) ggml_free(ctx);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Encode, 10s, 10.0)->Arg(1)->Arg(2)->Arg(8)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, 30s, 30.0)->Arg(1)->Arg(2)->Arg(8)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
// Enough tokens that the first step's allocation does not dominate.
BENCHMARK(BM_DecodeToken)->Arg(1)->Arg(2)->Arg(8)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  transcribe_log_set(&bench::bench_engine::quiet_log, nullptr);
  return bench::bench_engine::main_with_program_openmp(argc, argv);
}
