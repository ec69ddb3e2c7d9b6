// A canary_qwen model of a large shape, built at run time with random F16 weights and
// loaded through the engine as the application loads it: 128 mel bins, 8x subsampling
// and 16 query over 8 key/value decoder heads; the other sizes are placeholders
// (encoder width 1024, 24 layers, 8 heads, feed-forward 4096, kernel 9, 256 subsampling
// channels; decoder hidden 2048, 28 layers, head 128, intermediate 6144, a 32768-piece
// vocabulary, 4096 positions). Each case transcribes 10 s or 30 s of synthetic audio
// with 2 or 8 threads.
//
// The weights are not trained, so the reply never ends by itself: every run decodes the
// whole 256-token budget and ends as truncated. Counters: RTF (run time / audio time),
// encode_ms, decode_ms, prefill_ms and step_ms (mean per-token compute, both from the
// engine's profiling lines), tokens and peak_MiB. OpenMP workers sleep when idle
// (OMP_WAIT_POLICY=PASSIVE unless set by the caller).
//
//   bench/canary_qwen_bench --benchmark_filter='CanaryQwen/seconds:10/threads:2'
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/streamed_model_writer.h"
#include "engine/core/unicode.h"
#include "transcribe.h"

namespace {

using bench_model::Fill;
using bench_model::ModelWriter;
using bench_model::peak_rss_mib;
using bench_model::reset_peak_rss;
using bench_model::speechlike_audio;

constexpr int kMels = 128, kChannels = 256;
constexpr int kEncLayers = 24, kEncD = 1024, kEncHeads = 8, kEncFf = 4096, kKernel = 9;
constexpr int kDecLayers = 28, kHidden = 2048, kHeads = 16, kKvHeads = 8, kHeadDim = 128, kInter = 6144;
constexpr int kVocab = 32768, kPositions = 4096;

// The byte-level character of every byte.
std::vector<std::string> byte_chars() {
  std::vector<std::string> t(256);
  for (uint32_t cp = 0; cp < 512; ++cp) {
    const std::string s = transcribe::unicode::cpt_to_utf8(cp);
    const int b = transcribe::unicode::unicode_to_byte(s);
    if (b >= 0) t[static_cast<size_t>(b)] = s;
  }
  return t;
}

struct Vocab {
  std::vector<std::string> pieces, merges;
  int32_t eos = -1, audio = -1;
};

// Bytes at their own ids, the chat words with the merges that build them, word pieces
// up to the vocabulary size, then the special pieces at the end.
Vocab make_vocab() {
  Vocab v;
  const std::vector<std::string> bytes = byte_chars();
  const auto level = [&bytes](const std::string& raw) {
    std::string s;
    for (unsigned char c : raw) s += bytes[c];
    return s;
  };
  v.pieces = bytes;
  for (const std::string w : {"user", "assistant"}) {
    std::string acc(1, w[0]);
    for (size_t i = 1; i < w.size(); ++i) {
      v.merges.push_back(level(acc) + " " + level(std::string(1, w[i])));
      acc += w[i];
      v.pieces.push_back(level(acc));
    }
  }
  const char* specials[] = {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio|>"};
  const size_t words = kVocab - std::size(specials);
  while (v.pieces.size() < words) v.pieces.push_back(level(" w") + std::to_string(v.pieces.size()));
  for (const char* s : specials) v.pieces.push_back(s);
  v.eos = static_cast<int32_t>(words);
  v.audio = v.eos + 3;
  return v;
}

void set_str_arr(gguf_context* g, const char* key, const std::vector<std::string>& v) {
  std::vector<const char*> ptrs;
  for (const auto& s : v) ptrs.push_back(s.c_str());
  gguf_set_arr_str(g, key, ptrs.data(), ptrs.size());
}

void write_keys(gguf_context* g, const Vocab& v) {
  const auto u32 = [g](const std::string& k, uint32_t x) { gguf_set_val_u32(g, k.c_str(), x); };
  const auto f32 = [g](const std::string& k, float x) { gguf_set_val_f32(g, k.c_str(), x); };
  const auto str = [g](const std::string& k, const char* x) { gguf_set_val_str(g, k.c_str(), x); };
  const std::string q = "stt.canary_qwen.";
  str("general.architecture", "canary_qwen");
  u32(q + "encoder.n_layers", kEncLayers);
  u32(q + "encoder.d_model", kEncD);
  u32(q + "encoder.n_heads", kEncHeads);
  u32(q + "encoder.d_ff", kEncFf);
  u32(q + "encoder.conv_kernel", kKernel);
  u32(q + "encoder.subsampling_factor", 8);
  u32(q + "encoder.subsampling_channels", kChannels);
  u32(q + "encoder.pos_emb_max_len", 5000);
  u32(q + "perception.output_dim", kHidden);
  gguf_set_val_i32(g, (q + "perception.audio_locator_id").c_str(), v.audio);
  u32(q + "decoder.n_layers", kDecLayers);
  u32(q + "decoder.hidden_size", kHidden);
  u32(q + "decoder.intermediate_size", kInter);
  u32(q + "decoder.n_heads", kHeads);
  u32(q + "decoder.n_kv_heads", kKvHeads);
  u32(q + "decoder.head_dim", kHeadDim);
  u32(q + "decoder.max_position_embeddings", kPositions);
  u32(q + "decoder.vocab_size", kVocab);
  f32(q + "decoder.rms_norm_eps", 1e-6f);
  f32(q + "decoder.rope_theta", 10000.0f);
  str("tokenizer.ggml.model", "gpt2");
  str("tokenizer.ggml.pre", "qwen2");
  set_str_arr(g, "tokenizer.ggml.tokens", v.pieces);
  set_str_arr(g, "tokenizer.ggml.merges", v.merges);
  u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(v.eos));
  u32("stt.frontend.sample_rate", 16000);
  u32("stt.frontend.num_mels", kMels);
  u32("stt.frontend.n_fft", 512);
  u32("stt.frontend.win_length", 400);
  u32("stt.frontend.hop_length", 160);
  f32("stt.frontend.pre_emphasis", 0.97f);
  f32("stt.frontend.f_min", 0.0f);
  f32("stt.frontend.f_max", 8000.0f);
  str("stt.frontend.pad_mode", "constant");
  str("stt.frontend.normalize", "per_feature");
}

void add_tensors(ModelWriter& w) {
  const int64_t c = kChannels, d = kEncD, f = kEncFf, h = kHidden, in = kInter;
  const int64_t kv = int64_t{kKvHeads} * kHeadDim, qd = int64_t{kHeads} * kHeadDim;
  const std::string pre = "enc.pre_encode.";
  for (const char* i : {"0", "2", "5"}) {
    w.weight(pre + "conv." + i + ".weight", {3, 3, 1, c});
    w.vec(pre + "conv." + i + ".bias", c);
  }
  for (const char* i : {"3", "6"}) {
    w.weight(pre + "conv." + i + ".weight", {1, 1, c, c});
    w.vec(pre + "conv." + i + ".bias", c);
  }
  w.weight(pre + "out.weight", {c * (kMels / 8), d});
  w.vec(pre + "out.bias", d);
  for (int l = 0; l < kEncLayers; ++l) {
    const std::string b = "enc.blocks." + std::to_string(l) + ".";
    for (const char* n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out", "conv.bn"}) {
      w.vec(b + n + ".weight", d, 1.0f);
      w.vec(b + n + ".bias", d);
    }
    auto lin = [&](const std::string& n, int64_t from, int64_t to) {
      w.weight(b + n + ".weight", {from, to});
      w.vec(b + n + ".bias", to);
    };
    for (const char* ff : {"ff1", "ff2"}) {
      lin(std::string(ff) + ".linear1", d, f);
      lin(std::string(ff) + ".linear2", f, d);
    }
    for (const char* n : {"attn.linear_q", "attn.linear_k", "attn.linear_v", "attn.linear_out"}) lin(n, d, d);
    w.weight(b + "attn.linear_pos.weight", {d, d});
    w.tensor(b + "attn.pos_bias_u", GGML_TYPE_F32, {d / kEncHeads, kEncHeads}, Fill{0.02f, 0.0f});
    w.tensor(b + "attn.pos_bias_v", GGML_TYPE_F32, {d / kEncHeads, kEncHeads}, Fill{0.02f, 0.0f});
    w.weight(b + "conv.pointwise1.weight", {1, d, 2 * d});
    w.vec(b + "conv.pointwise1.bias", 2 * d);
    w.weight(b + "conv.depthwise.weight", {kKernel, 1, d});
    w.vec(b + "conv.depthwise.bias", d);
    w.weight(b + "conv.pointwise2.weight", {1, d, d});
    w.vec(b + "conv.pointwise2.bias", d);
    w.vec(b + "conv.bn.running_mean", d);
    w.vec(b + "conv.bn.running_var", d, 1.0f);
  }
  w.weight("enc.proj.weight", {d, h});
  w.vec("enc.proj.bias", h);
  w.weight("dec.token_embd.weight", {h, kVocab});
  for (int l = 0; l < kDecLayers; ++l) {
    const std::string b = "dec.blocks." + std::to_string(l) + ".";
    w.vec(b + "norm_attn.weight", h, 1.0f);
    w.vec(b + "norm_ffn.weight", h, 1.0f);
    w.weight(b + "attn.q.weight", {h, qd});
    w.weight(b + "attn.k.weight", {h, kv});
    w.weight(b + "attn.v.weight", {h, kv});
    w.weight(b + "attn.o.weight", {qd, h});
    w.vec(b + "attn.q_norm.weight", kHeadDim, 1.0f);
    w.vec(b + "attn.k_norm.weight", kHeadDim, 1.0f);
    w.weight(b + "ffn.gate.weight", {h, in});
    w.weight(b + "ffn.up.weight", {h, in});
    w.weight(b + "ffn.down.weight", {in, h});
  }
  w.vec("dec.output_norm.weight", h, 1.0f);
}

// The model file, written on first use and removed when the program ends.
struct ModelFile {
  ModelFile() : path(std::filesystem::temp_directory_path() / "murmel_canary_qwen_bench.gguf") {
    ModelWriter w;
    write_keys(w.gguf(), make_vocab());
    add_tensors(w);
    w.write(path);
  }
  ~ModelFile() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  std::filesystem::path path;
};

struct ModelFree {
  void operator()(transcribe_model* m) const { transcribe_model_free(m); }
};
struct SessionFree {
  void operator()(transcribe_session* s) const { transcribe_session_free(s); }
};

// The last run's prefill and mean step compute, read from the engine's profiling lines.
struct Profile {
  double prefill_ms = 0, step_ms = 0;
};
Profile g_profile;

void profile_log(transcribe_log_level level, const char* text, void*) {
  if (level == TRANSCRIBE_LOG_ERROR) std::fprintf(stderr, "%s\n", text);
  double v = 0;
  if (std::sscanf(text, "[profile_decode] prefill_compute=%lf", &v) == 1) g_profile.prefill_ms = v;
  if (std::sscanf(text, "[profile_decode] per-step compute ms: mean=%lf", &v) == 1) g_profile.step_ms = v;
}

transcribe_model* model() {
  static const ModelFile file;
  static std::unique_ptr<transcribe_model, ModelFree> m = [] {
    transcribe_log_set(&profile_log, nullptr);
    transcribe_model* raw = nullptr;
    transcribe_model_load_file(file.path.c_str(), nullptr, &raw);
    return std::unique_ptr<transcribe_model, ModelFree>(raw);
  }();
  return m.get();
}

// Arguments: audio seconds, threads.
void BM_CanaryQwen(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  transcribe_model* m = model();
  if (m == nullptr) {
    state.SkipWithError("model load failed");
    return;
  }
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = static_cast<int32_t>(state.range(1));
  transcribe_session* raw = nullptr;
  if (transcribe_session_init(m, &sp, &raw) != TRANSCRIBE_OK) {
    state.SkipWithError("session init failed");
    return;
  }
  std::unique_ptr<transcribe_session, SessionFree> session(raw);
  const std::vector<float> pcm = speechlike_audio(seconds);
  reset_peak_rss();
  double encode = 0, decode = 0, prefill = 0, step = 0;
  int tokens = 0;
  for (auto _ : state) {
    g_profile = {};
    const transcribe_status st = transcribe_run(raw, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr);
    if (st != TRANSCRIBE_OK && st != TRANSCRIBE_ERR_OUTPUT_TRUNCATED) {
      state.SkipWithError("run failed");
      return;
    }
    transcribe_timings t;
    transcribe_timings_init(&t);
    transcribe_get_timings(raw, &t);
    encode += t.encode_ms;
    decode += t.decode_ms;
    prefill += g_profile.prefill_ms;
    step += g_profile.step_ms;
    // Almost every piece is a word of its own, so words count the tokens closely.
    std::istringstream words(transcribe_full_text(raw));
    std::string word;
    tokens = 0;
    while (words >> word) ++tokens;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["RTF"] = benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
  state.counters["encode_ms"] = encode / n;
  state.counters["decode_ms"] = decode / n;
  state.counters["prefill_ms"] = prefill / n;
  state.counters["step_ms"] = step / n;
  state.counters["tokens"] = tokens;
  state.counters["peak_MiB"] = peak_rss_mib();
  state.SetLabel(transcribe_model_backend(m));
}

}  // namespace

BENCHMARK(BM_CanaryQwen)
    ->Name("CanaryQwen")
    ->ArgNames({"seconds", "threads"})
    ->ArgsProduct({{10, 30}, {2, 8}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

int main(int argc, char** argv) {
  // The engine's CPU threads come from OpenMP, whose idle workers spin before they sleep;
  // on a busy machine spinning workers of a one-token graph starve each other. The
  // variable is read when OpenMP starts, so the program restarts itself with it unless
  // the caller chose a policy. The profiling lines carry the prefill and step times.
  setenv("TRANZODEZO_PERF_DEBUG", "1", 0);
  if (std::getenv("OMP_WAIT_POLICY") == nullptr) {
    setenv("OMP_WAIT_POLICY", "PASSIVE", 1);
    execv("/proc/self/exe", argv);
    std::perror("restart with OMP_WAIT_POLICY=PASSIVE");
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
