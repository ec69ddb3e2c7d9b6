// A parakeet model of the real 0.6B shape (24 layers, width 1024, 8 heads, feed-forward
// 4096, kernel 9, 128 mels, 256 subsampling channels, a 2-layer predictor of 640, joint
// 640, 1024 pieces plus the blank, durations 0-4) with random F16 weights, written once
// per process to a temporary model file and loaded through the engine as the
// application loads it. Each case decodes 10 s or 60 s of synthetic audio with the
// engine's default thread count or 1, 2, 4 or 8 threads, on the CPU backend alone or
// with the BLAS backend beside it, and reports the real-time factor, the phase times,
// the CPU time per second of audio and the peak resident memory of the run.
//
//   bench/parakeet_bench --benchmark_filter='Parakeet/seconds:10/threads:2/'
//
// The random predictor and joint emit a token on most steps, more than speech does, so
// the decoder time is an upper bound; the encoder time is what the weights' shape gives.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"
#include "transcribe.h"

namespace {

constexpr int kLayers = 24, kD = 1024, kHeads = 8, kFf = 4096, kKernel = 9, kMels = 128, kChannels = 256;
constexpr int kPredHidden = 640, kPredLayers = 2, kJoint = 640, kPieces = 1024, kVocab = kPieces + 1;
const std::vector<int32_t> kDurations = {0, 1, 2, 3, 4};

// xorshift: fast enough for 600 million values.
struct Random {
  uint64_t s = 0x9E3779B97F4A7C15ull;
  float uniform() {  // [-1, 1)
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<float>(s >> 40) / static_cast<float>(1ull << 23) - 1.0f;
  }
};

// What a tensor is filled with: uniform values of the given scale, or a constant.
struct Fill {
  float scale = 0.0f;
  float constant = 0.0f;
};

class ModelWriter {
 public:
  ModelWriter() : gguf_(gguf_init_empty()) {
    ggml_init_params ip{ggml_tensor_overhead() * 4096, nullptr, true};
    meta_ = ggml_init(ip);
  }
  ~ModelWriter() {
    gguf_free(gguf_);
    ggml_free(meta_);
  }
  ModelWriter(const ModelWriter&) = delete;
  ModelWriter& operator=(const ModelWriter&) = delete;

  gguf_context* gguf() const { return gguf_; }

  void tensor(const std::string& name, ggml_type type, std::vector<int64_t> ne, Fill fill) {
    ggml_tensor* t = ggml_new_tensor(meta_, type, static_cast<int>(ne.size()), ne.data());
    ggml_set_name(t, name.c_str());
    gguf_add_tensor(gguf_, t);
    fills_.push_back(fill);
  }
  // Uniform with the variance of 1 / fan-in, the fan-in being all but the last dimension.
  void weight(const std::string& name, std::vector<int64_t> ne, ggml_type type = GGML_TYPE_F16) {
    int64_t fan_in = 1;
    for (size_t i = 0; i + 1 < ne.size(); ++i) fan_in *= ne[i];
    tensor(name, type, std::move(ne), Fill{std::sqrt(3.0f / static_cast<float>(fan_in)), 0.0f});
  }
  void vec(const std::string& name, int64_t n, float constant = 0.0f, float scale = 0.0f) {
    tensor(name, GGML_TYPE_F32, {n}, Fill{scale, constant});
  }

  // The header and tensor table, then each tensor's data generated as it is written.
  void write(const std::filesystem::path& path) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || !gguf_write_to_file_ptr(gguf_, f, /*only_meta=*/true)) {
      if (f != nullptr) std::fclose(f);
      throw std::runtime_error("cannot write " + path.string());
    }
    const size_t align = gguf_get_alignment(gguf_);
    Random rng;
    std::vector<uint8_t> bytes;
    std::vector<float> values;
    for (int64_t i = 0; i < gguf_get_n_tensors(gguf_); ++i) {
      const ggml_tensor* t = ggml_get_tensor(meta_, gguf_get_tensor_name(gguf_, i));
      const int64_t n = ggml_nelements(t);
      values.resize(static_cast<size_t>(n));
      const Fill fill = fills_[static_cast<size_t>(i)];
      for (float& v : values) v = fill.constant + (fill.scale != 0.0f ? fill.scale * rng.uniform() : 0.0f);
      bytes.assign(GGML_PAD(ggml_nbytes(t), align), 0);
      if (t->type == GGML_TYPE_F16) {
        ggml_fp32_to_fp16_row(values.data(), reinterpret_cast<ggml_fp16_t*>(bytes.data()), n);
      } else {
        std::memcpy(bytes.data(), values.data(), ggml_nbytes(t));
      }
      std::fwrite(bytes.data(), 1, bytes.size(), f);
    }
    if (std::fclose(f) != 0) throw std::runtime_error("cannot close " + path.string());
  }

 private:
  gguf_context* gguf_;
  ggml_context* meta_;
  std::vector<Fill> fills_;
};

void write_keys(gguf_context* g) {
  const auto u32 = [g](const std::string& k, uint32_t v) { gguf_set_val_u32(g, k.c_str(), v); };
  const auto str = [g](const std::string& k, const char* v) { gguf_set_val_str(g, k.c_str(), v); };
  const std::string pk = "stt.parakeet.";
  str("general.architecture", "parakeet");
  str("stt.variant", "tdt-0.6b-v2");
  u32(pk + "encoder.n_layers", kLayers);
  u32(pk + "encoder.d_model", kD);
  u32(pk + "encoder.n_heads", kHeads);
  u32(pk + "encoder.d_ff", kFf);
  u32(pk + "encoder.conv_kernel", kKernel);
  u32(pk + "encoder.subsampling_factor", 8);
  u32(pk + "encoder.subsampling_channels", kChannels);
  u32(pk + "encoder.pos_emb_max_len", 5000);
  gguf_set_val_bool(g, (pk + "encoder.use_bias").c_str(), true);
  gguf_set_val_bool(g, (pk + "encoder.xscaling").c_str(), false);
  str(pk + "head_kind", "tdt");
  u32(pk + "predictor.hidden", kPredHidden);
  u32(pk + "predictor.n_layers", kPredLayers);
  u32(pk + "predictor.vocab", kVocab);
  u32(pk + "joint.hidden", kJoint);
  u32(pk + "joint.num_extra_outputs", static_cast<uint32_t>(kDurations.size()));
  str(pk + "joint.activation", "relu");
  gguf_set_arr_data(g, (pk + "tdt.durations").c_str(), GGUF_TYPE_INT32, kDurations.data(), kDurations.size());
  str("stt.frontend.type", "mel");
  u32("stt.frontend.num_mels", kMels);
  u32("stt.frontend.sample_rate", 16000);
  u32("stt.frontend.n_fft", 512);
  u32("stt.frontend.win_length", 400);
  u32("stt.frontend.hop_length", 160);
  str("stt.frontend.window", "hann");
  str("stt.frontend.normalize", "per_feature");
  gguf_set_val_f32(g, "stt.frontend.dither", 0.0f);
  gguf_set_val_f32(g, "stt.frontend.pre_emphasis", 0.97f);
  gguf_set_val_f32(g, "stt.frontend.f_min", 0.0f);
  gguf_set_val_f32(g, "stt.frontend.f_max", 8000.0f);
  // A vocabulary of 1024 word-initial pieces.
  std::vector<std::string> pieces;
  for (int i = 0; i < kPieces; ++i) pieces.push_back("\xE2\x96\x81w" + std::to_string(i));
  std::vector<const char*> ptrs;
  for (const auto& p : pieces) ptrs.push_back(p.c_str());
  str("tokenizer.ggml.model", "unigram");
  gguf_set_arr_str(g, "tokenizer.ggml.tokens", ptrs.data(), ptrs.size());
}

void add_tensors(ModelWriter& w) {
  const int64_t c = kChannels, d = kD, f = kFf;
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
  for (int l = 0; l < kLayers; ++l) {
    const std::string b = "enc.blocks." + std::to_string(l) + ".";
    for (const char* n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out", "conv.bn"}) {
      w.vec(b + n + ".weight", d, 1.0f);
      w.vec(b + n + ".bias", d);
    }
    auto lin = [&](const std::string& n, int64_t in, int64_t out) {
      w.weight(b + n + ".weight", {in, out});
      w.vec(b + n + ".bias", out);
    };
    for (const char* ff : {"ff1", "ff2"}) {
      lin(std::string(ff) + ".linear1", d, f);
      lin(std::string(ff) + ".linear2", f, d);
    }
    for (const char* n : {"attn.linear_q", "attn.linear_k", "attn.linear_v", "attn.linear_out"}) lin(n, d, d);
    w.weight(b + "attn.linear_pos.weight", {d, d});
    w.tensor(b + "attn.pos_bias_u", GGML_TYPE_F32, {d / kHeads, kHeads}, Fill{0.02f, 0.0f});
    w.tensor(b + "attn.pos_bias_v", GGML_TYPE_F32, {d / kHeads, kHeads}, Fill{0.02f, 0.0f});
    w.weight(b + "conv.pointwise1.weight", {1, d, 2 * d});
    w.vec(b + "conv.pointwise1.bias", 2 * d);
    w.weight(b + "conv.depthwise.weight", {kKernel, 1, d});
    w.vec(b + "conv.depthwise.bias", d);
    w.weight(b + "conv.pointwise2.weight", {1, d, d});
    w.vec(b + "conv.pointwise2.bias", d);
    w.vec(b + "conv.bn.running_mean", d);
    w.vec(b + "conv.bn.running_var", d, 1.0f);
  }
  const int64_t hp = kPredHidden, j = kJoint, e = static_cast<int64_t>(kDurations.size());
  w.weight("pred.embed.weight", {hp, kVocab});
  for (int l = 0; l < kPredLayers; ++l) {
    const std::string p = "pred.lstm." + std::to_string(l) + ".";
    w.weight(p + "Wx", {hp, 4 * hp});
    w.weight(p + "Wh", {hp, 4 * hp});
    w.vec(p + "bias", 4 * hp);
  }
  w.weight("joint.enc.weight", {d, j});
  w.vec("joint.enc.bias", j);
  w.weight("joint.pred.weight", {hp, j});
  w.vec("joint.pred.bias", j);
  w.weight("joint.out.weight", {j, kVocab + e});
  w.vec("joint.out.bias", kVocab + e);
}

// The model file, written on first use and removed when the program ends.
struct ModelFile {
  ModelFile() : path(std::filesystem::temp_directory_path() / "murmel_parakeet_bench.gguf") {
    ModelWriter w;
    write_keys(w.gguf());
    add_tensors(w);
    w.write(path);
  }
  ~ModelFile() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  std::filesystem::path path;
};

const std::filesystem::path& model_file() {
  static const ModelFile file;
  return file.path;
}

struct ModelFree {
  void operator()(transcribe_model* m) const { transcribe_model_free(m); }
};
struct SessionFree {
  void operator()(transcribe_session* s) const { transcribe_session_free(s); }
};

void quiet_log(transcribe_log_level level, const char* text, void*) {
  if (level == TRANSCRIBE_LOG_ERROR || level == TRANSCRIBE_LOG_WARN) std::fprintf(stderr, "%s\n", text);
}

// The model loaded for one backend request; asking for another frees it first, so the
// peak memory of a case counts one model.
transcribe_model* model_for(int32_t request) {
  static std::unique_ptr<transcribe_model, ModelFree> model;
  static int32_t loaded_for = -1;
  if (loaded_for != request) {
    model.reset();
    loaded_for = request;
    transcribe_log_set(&quiet_log, nullptr);
    transcribe_model_load_params p;
    transcribe_model_load_params_init(&p);
    p.backend = request;
    transcribe_model* m = nullptr;
    if (transcribe_model_load_file(model_file().c_str(), &p, &m) == TRANSCRIBE_OK) model.reset(m);
  }
  return model.get();
}

std::vector<float> speechlike_audio(int seconds) {
  std::vector<float> pcm(static_cast<size_t>(seconds) * 16000);
  Random rng;
  for (size_t i = 0; i < pcm.size(); ++i) {
    const float t = static_cast<float>(i) / 16000.0f;
    const float envelope = 0.5f + 0.5f * std::sin(6.0f * t);
    pcm[i] = envelope * (0.2f * std::sin(2.0f * 3.14159f * 220.0f * t) + 0.05f * rng.uniform());
  }
  return pcm;
}

// Peak resident memory since the last reset, in MiB.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peak_rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmHWM:") {
      double kib = 0;
      in >> kib;
      return kib / 1024.0;
    }
    std::getline(in, key);
  }
  return 0;
}

double process_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Arguments: audio seconds, threads (0: the engine's default), backend request (1 CPU alone,
// 4 CPU with BLAS).
void BM_Parakeet(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  transcribe_model* model = model_for(static_cast<int32_t>(state.range(2)));
  if (model == nullptr) {
    state.SkipWithError("model load failed");
    return;
  }
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  transcribe_session* raw = nullptr;
  if (transcribe_session_init(model, &sp, &raw) != TRANSCRIBE_OK) {
    state.SkipWithError("session init failed");
    return;
  }
  std::unique_ptr<transcribe_session, SessionFree> session(raw);
  const std::vector<float> pcm = speechlike_audio(seconds);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  reset_peak_rss();
  double features = 0, encode = 0, decode = 0;
  const double cpu_start = process_cpu_seconds();
  for (auto _ : state) {
    if (transcribe_run(raw, pcm.data(), static_cast<int32_t>(pcm.size()), &rp) != TRANSCRIBE_OK) {
      state.SkipWithError("run failed");
      return;
    }
    transcribe_timings t;
    transcribe_timings_init(&t);
    transcribe_get_timings(raw, &t);
    features += t.features_ms;
    encode += t.encode_ms;
    decode += t.decode_ms;
  }
  const double n = static_cast<double>(state.iterations());
  // All threads' CPU time per second of audio: on a busy machine the wall time says
  // more about the neighbours than about the run.
  state.counters["cpu_per_audio_s"] = (process_cpu_seconds() - cpu_start) / n / seconds;
  // seconds · iterations / time, inverted: run time per second of audio.
  state.counters["RTF"] = benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
  state.counters["features_ms"] = features / n;
  state.counters["encode_ms"] = encode / n;
  state.counters["decode_ms"] = decode / n;
  state.counters["tokens"] = transcribe_n_tokens(raw);
  state.counters["peak_MiB"] = peak_rss_mib();
  state.SetLabel(transcribe_model_backend(model));
}

}  // namespace

BENCHMARK(BM_Parakeet)
    ->Name("Parakeet")
    ->ArgNames({"seconds", "threads", "backend"})
    ->ArgsProduct({{10, 60}, {0, 1, 2, 4, 8}, {1, 4}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

BENCHMARK_MAIN();
