// The gigaam family at the published model's sizes (d 768, 16 heads, 16 layers, ff 3072,
// conv kernel 9, 64 mels, window/transform 400, hop 160, subsampling kernel 5, 1024
// classes, predictor and joint 320), built at run time with random weights: real-time
// factor of one utterance for both heads, and four utterances batched against four
// single runs, at 2 and 8 threads.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/family_bench.h"
#include "bench/streamed_model_writer.h"
#include "engine/core/engine.h"
#include "engine/families/gigaam/model.h"
#include "gguf.h"
#include "transcribe.h"

namespace {

constexpr int kD = 768, kHeads = 16, kLayers = 16, kFf = 3072, kConvK = 9, kMels = 64, kSubsK = 5;
constexpr int kClasses = 1024, kHidden = 320, kJoint = 320;

std::string write_model(bool ctc) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("gigaam_bench_" + std::to_string(::getpid()) + (ctc ? "_ctc" : "_rnnt") + ".gguf");
  bench::bench_model::ModelWriter w;
  gguf_context* g = w.gguf();
  auto u32 = [&](const char* k, uint32_t v) { gguf_set_val_u32(g, k, v); };
  auto f32 = [&](const char* k, float v) { gguf_set_val_f32(g, k, v); };
  gguf_set_val_str(g, "general.architecture", "gigaam");
  gguf_set_val_str(g, "stt.gigaam.head_kind", ctc ? "ctc" : "rnnt");
  u32("stt.gigaam.encoder.n_layers", kLayers);
  u32("stt.gigaam.encoder.d_model", kD);
  u32("stt.gigaam.encoder.n_heads", kHeads);
  u32("stt.gigaam.encoder.d_ff", kFf);
  u32("stt.gigaam.encoder.conv_kernel", kConvK);
  u32("stt.gigaam.encoder.subsampling_factor", 4);
  u32("stt.gigaam.encoder.subs_kernel_size", kSubsK);
  u32("stt.gigaam.encoder.pos_emb_max_len", 5000);
  u32("stt.gigaam.encoder.feat_in", kMels);
  gguf_set_val_str(g, "stt.gigaam.encoder.self_attention_model", "rotary");
  gguf_set_val_str(g, "stt.gigaam.encoder.conv_norm_type", "layer_norm");
  if (ctc) {
    u32("stt.gigaam.head.feat_in", kD);
    u32("stt.gigaam.head.num_classes", kClasses);
  } else {
    u32("stt.gigaam.predictor.hidden", kHidden);
    u32("stt.gigaam.predictor.n_layers", 1);
    u32("stt.gigaam.predictor.vocab", kClasses);
    u32("stt.gigaam.joint.hidden", kJoint);
    u32("stt.gigaam.joint.num_classes", kClasses);
    gguf_set_val_str(g, "stt.gigaam.joint.activation", "relu");
  }
  const bench::bench_model::Keys keys{g};
  bench::bench_model::write_stft_keys(keys, {"logmel", kMels, 400, "hann", "none"});
  bench::bench_model::write_plain_mel_range_keys(keys);
  gguf_set_val_str(g, "stt.frontend.mel_norm", "slaney");
  f32("stt.frontend.log_clamp_min", 1e-9f);
  f32("stt.frontend.log_clamp_max", 1e9f);
  gguf_set_val_str(g, "tokenizer.ggml.model", "unigram");
  std::vector<std::string> pieces;
  for (int i = 0; i + 1 < kClasses; ++i) pieces.push_back("\xE2\x96\x81t" + std::to_string(i));
  pieces.push_back("<blk>");
  keys.strs("tokenizer.ggml.tokens", pieces);

  const int64_t d = kD, f = kFf;
  w.tensor("frontend.mel_filterbank", GGML_TYPE_F32, {201, kMels}, {0.01f, 0.01f});
  w.vec("frontend.window", 400, 0.5f);
  w.weight("enc.pre_encode.conv.0.weight", {kSubsK, kMels, d});
  w.vec("enc.pre_encode.conv.0.bias", d);
  w.weight("enc.pre_encode.conv.2.weight", {kSubsK, d, d});
  w.vec("enc.pre_encode.conv.2.bias", d);
  for (int l = 0; l < kLayers; ++l) {
    const std::string p = "enc.blocks." + std::to_string(l) + ".";
    auto norm = [&](const char* n) {
      w.vec(p + n + ".weight", d, 1.0f);
      w.vec(p + n + ".bias", d);
    };
    auto ff = [&](const char* n) {
      w.weight(p + n + ".linear1.weight", {d, f});
      w.vec(p + n + ".linear1.bias", f);
      w.weight(p + n + ".linear2.weight", {f, d});
      w.vec(p + n + ".linear2.bias", d);
    };
    norm("norm_ff1");
    ff("ff1");
    norm("norm_conv");
    w.weight(p + "conv.pointwise1.weight", {1, d, 2 * d});
    w.vec(p + "conv.pointwise1.bias", 2 * d);
    w.weight(p + "conv.depthwise.weight", {kConvK, 1, d});
    w.vec(p + "conv.depthwise.bias", d);
    norm("conv.ln");
    w.weight(p + "conv.pointwise2.weight", {1, d, d});
    w.vec(p + "conv.pointwise2.bias", d);
    norm("norm_attn");
    for (const char* n : {"linear_q", "linear_k", "linear_v", "linear_out"}) {
      w.weight(p + "attn." + n + ".weight", {d, d});
      w.vec(p + "attn." + n + ".bias", d);
    }
    norm("norm_ff2");
    ff("ff2");
    norm("norm_out");
  }
  if (ctc) {
    w.weight("head.ctc.weight", {1, d, kClasses});
    w.vec("head.ctc.bias", kClasses);
  } else {
    w.weight("pred.embed.weight", {kHidden, kClasses});
    w.weight("pred.lstm.0.Wx", {kHidden, 4 * kHidden});
    w.weight("pred.lstm.0.Wh", {kHidden, 4 * kHidden});
    w.vec("pred.lstm.0.bias", 4 * kHidden);
    w.weight("joint.enc.weight", {d, kJoint});
    w.vec("joint.enc.bias", kJoint);
    w.weight("joint.pred.weight", {kHidden, kJoint});
    w.vec("joint.pred.bias", kJoint);
    w.weight("joint.out.weight", {kJoint, kClasses});
    w.vec("joint.out.bias", kClasses);
  }
  w.write(path);
  return path.string();
}

transcribe_model* model_for(bool ctc) {
  static std::map<bool, transcribe_model*> models;
  static struct Cleanup {
    ~Cleanup() {
      for (auto& [k, m] : models) transcribe_model_free(m);
    }
  } cleanup;
  auto& m = models[ctc];
  if (m == nullptr) {
    const std::string path = write_model(ctc);
    transcribe_log_set([](transcribe_log_level, const char*, void*) {}, nullptr);
    if (transcribe_model_load_file(path.c_str(), nullptr, &m) != TRANSCRIBE_OK) m = nullptr;
    std::filesystem::remove(path);
  }
  return m;
}

struct Session {
  transcribe_session* s = nullptr;
  Session(transcribe_model* m, int threads) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = threads;
    transcribe_session_init(m, &sp, &s);
  }
  ~Session() { transcribe_session_free(s); }
};

// args: ctc (0/1), seconds, threads.
void BM_GigaamRun(benchmark::State& state) {
  transcribe_model* m = model_for(state.range(0) != 0);
  if (m == nullptr) return state.SkipWithError("model did not load");
  Session s(m, static_cast<int>(state.range(2)));
  const auto pcm = bench::bench_model::speechlike_audio(static_cast<int>(state.range(1)));
  double total = 0;
  for (auto _ : state) {
    const int64_t t0 = ggml_time_us();
    if (transcribe_run(s.s, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr) != TRANSCRIBE_OK) {
      return state.SkipWithError("run failed");
    }
    total += static_cast<double>(ggml_time_us() - t0) / 1e6;
  }
  state.counters["rtf"] = total / static_cast<double>(state.iterations()) / static_cast<double>(state.range(1));
}
BENCHMARK(BM_GigaamRun)
    ->ArgsProduct({{0, 1}, {10, 25}, {2, 8}})
    ->ArgNames({"ctc", "seconds", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// args: ctc, threads, batched (1) or one by one (0); four 10 s utterances.
void BM_GigaamFourUtterances(benchmark::State& state) {
  transcribe_model* m = model_for(state.range(0) != 0);
  if (m == nullptr) return state.SkipWithError("model did not load");
  Session s(m, static_cast<int>(state.range(1)));
  const auto pcm = bench::bench_model::speechlike_audio(10);
  const std::vector<const float*> ptrs(4, pcm.data());
  const std::vector<int> lens(4, static_cast<int>(pcm.size()));
  for (auto _ : state) {
    if (state.range(2) != 0) {
      s.s->batch_results.clear();
      if (transcribe::gigaam::arch.run_batch(s.s, ptrs.data(), lens.data(), 4, nullptr) != TRANSCRIBE_OK) {
        return state.SkipWithError("batch failed");
      }
    } else {
      for (int i = 0; i < 4; ++i) {
        if (transcribe_run(s.s, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr) != TRANSCRIBE_OK) {
          return state.SkipWithError("run failed");
        }
      }
    }
  }
}
BENCHMARK(BM_GigaamFourUtterances)
    ->ArgsProduct({{0, 1}, {2, 8}, {0, 1}})
    ->ArgNames({"ctc", "threads", "batched"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
