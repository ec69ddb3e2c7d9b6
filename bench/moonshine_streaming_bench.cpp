// The moonshine_streaming family at a realistic shape, built at run time: frame_len 80,
// 6 encoder layers with windows (16, 4), width 320 with 8 heads of 32, decoder 288 as
// 9 heads of 32, 4096 positions, and placeholders where no shape is given (6 decoder
// layers, feed-forward 4 × width, 32768 tokens). F16 projections, F32 norms and biases.
// The weights are not trained, so every decode runs to its token budget.
//
// BM_Clip: one 10 s clip per iteration. BM_Stream: 10 s fed in 20 ms pieces and
// finalised (default 240 ms partial interval). BM_PartialDecode: one partial decode over
// the stable frames of 10 s. Each at 2 and 8 threads. Counters: RTF (processing time /
// audio time), tokens, partials, ms_per_partial.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/moonshine_shape.h"
#include "bench/streamed_model_writer.h"
#include "engine/core/engine.h"
#include "engine/families/moonshine_streaming/model.h"
#include "engine/families/moonshine_streaming/stream.h"
#include "transcribe.h"

namespace {

namespace mss = transcribe::moonshine_streaming;

constexpr int kFrameLen = 80, kE = 320, kEncHeads = 8, kEncHd = 32, kLayers = 6, kD = 288, kDecHeads = 9;
constexpr int kVocab = 32768, kPositions = 4096;

std::string model_path() {
  static const std::string path = [] {
    const std::string p = (std::filesystem::temp_directory_path() /
                           ("moonshine_streaming_bench_" + std::to_string(::getpid()) + ".gguf"))
                              .string();
    bench::bench_model::ModelWriter w;
    gguf_context* g = w.gguf();
    const std::string k = "stt.moonshine_streaming.";
    auto u32 = [&](const std::string& key, uint32_t v) { gguf_set_val_u32(g, key.c_str(), v); };
    gguf_set_val_str(g, "general.architecture", "moonshine_streaming");
    u32(k + "encoder.n_layers", kLayers);
    u32(k + "encoder.d_model", kE);
    u32(k + "encoder.n_heads", kEncHeads);
    u32(k + "encoder.head_dim", kEncHd);
    u32(k + "encoder.ffn_dim", 4 * kE);
    gguf_set_val_str(g, (k + "encoder.activation").c_str(), "gelu");
    gguf_set_val_f32(g, (k + "encoder.frame_ms").c_str(), 5.0f);
    u32(k + "encoder.frame_len", kFrameLen);
    std::vector<uint32_t> windows;
    for (int i = 0; i < kLayers; ++i) windows.insert(windows.end(), {16, 4});
    gguf_set_arr_data(g, (k + "encoder.sliding_windows").c_str(), GGUF_TYPE_UINT32, windows.data(),
                      static_cast<int>(windows.size()));
    u32(k + "decoder.n_layers", kLayers);
    u32(k + "decoder.d_model", kD);
    u32(k + "decoder.n_heads", kDecHeads);
    u32(k + "decoder.head_dim", kD / kDecHeads);
    u32(k + "decoder.ffn_dim", 4 * kD);
    gguf_set_val_str(g, (k + "decoder.activation").c_str(), "silu");
    u32(k + "decoder.vocab_size", kVocab);
    u32(k + "decoder.max_position_embeddings", kPositions);
    u32(k + "bos_token_id", 1);
    u32(k + "eos_token_id", 2);
    u32(k + "pad_token_id", 0);
    u32(k + "decoder_start_token_id", 1);
    gguf_set_val_bool(g, (k + "adapter_has_proj").c_str(), true);
    bench::bench_model::moonshine::add_raw_frontend_and_vocab(g, kVocab);

    const int64_t e = kE, a = kEncHeads * kEncHd, d = kD;
    w.vec("enc.embedder.comp.log_k", 1, 0.0f);
    w.weight("enc.embedder.linear.weight", {kFrameLen, e});
    w.weight("enc.embedder.conv1.weight", {5, e, 2 * e});
    w.vec("enc.embedder.conv1.bias", 2 * e);
    w.weight("enc.embedder.conv2.weight", {5, 2 * e, e});
    w.vec("enc.embedder.conv2.bias", e);
    w.vec("enc.final_norm.weight", e, 1.0f);
    for (int l = 0; l < kLayers; ++l) {
      const std::string p = "enc.blocks." + std::to_string(l) + ".";
      w.vec(p + "norm_attn.weight", e, 1.0f);
      for (const char* n : {"q", "k", "v"}) w.weight(p + "attn." + n + ".weight", {e, a});
      w.weight(p + "attn.out.weight", {a, e});
      w.vec(p + "norm_ffn.weight", e, 1.0f);
      w.weight(p + "ffn.fc1.weight", {e, 4 * e});
      w.vec(p + "ffn.fc1.bias", 4 * e);
      w.weight(p + "ffn.fc2.weight", {4 * e, e});
      w.vec(p + "ffn.fc2.bias", e);
    }
    w.weight("adapter.pos_emb.weight", {e, kPositions});
    w.weight("adapter.proj.weight", {e, d});
    w.weight("dec.token_embd.weight", {d, kVocab});
    w.vec("dec.final_norm.weight", d, 1.0f);
    w.weight("dec.lm_head.weight", {d, kVocab});
    for (int l = 0; l < kLayers; ++l) {
      const std::string p = "dec.blocks." + std::to_string(l) + ".";
      for (const char* n : {"norm_self", "norm_cross", "norm_ffn"}) w.vec(p + n + ".weight", d, 1.0f);
      for (const char* at : {"self_attn", "cross_attn"}) {
        for (const char* n : {"q", "k", "v", "out"}) w.weight(p + at + "." + n + ".weight", {d, d});
      }
      w.weight(p + "ffn.fc1.weight", {d, 8 * d});
      w.vec(p + "ffn.fc1.bias", 8 * d);
      w.weight(p + "ffn.fc2.weight", {4 * d, d});
      w.vec(p + "ffn.fc2.bias", d);
    }
    w.write(p);
    return p;
  }();
  return path;
}

struct Loaded {
  explicit Loaded(int threads) {
    if (transcribe_model_load_file(model_path().c_str(), nullptr, &model) != TRANSCRIBE_OK) return;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = threads;
    transcribe_session_init(model, &sp, &session);
  }
  ~Loaded() {
    transcribe_session_free(session);
    transcribe_model_free(model);
  }
  mss::MoonshineStreamingSession& s() { return *static_cast<mss::MoonshineStreamingSession*>(session); }
  const mss::MoonshineStreamingModel& m() { return *static_cast<const mss::MoonshineStreamingModel*>(model); }
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
};

const std::vector<float>& ten_seconds() {
  static const std::vector<float> pcm = bench::bench_model::speechlike_audio(10);
  return pcm;
}

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void BM_Clip(benchmark::State& state) {
  Loaded l(static_cast<int>(state.range(0)));
  if (l.session == nullptr) return state.SkipWithError("load failed");
  const auto& pcm = ten_seconds();
  double busy = 0;
  for (auto _ : state) {
    const double t0 = now_s();
    transcribe_run(l.session, pcm.data(), static_cast<int>(pcm.size()), nullptr);
    busy += now_s() - t0;
  }
  state.counters["RTF"] = busy / static_cast<double>(state.iterations()) / 10.0;
  state.counters["tokens"] = static_cast<double>(l.s().tokens.size());
}

void BM_Stream(benchmark::State& state) {
  Loaded l(static_cast<int>(state.range(0)));
  if (l.session == nullptr) return state.SkipWithError("load failed");
  const auto& pcm = ten_seconds();
  const auto* arch = l.m().arch;
  double busy = 0;
  for (auto _ : state) {
    const double t0 = now_s();
    arch->stream_begin(l.session, nullptr, nullptr);
    for (size_t at = 0; at < pcm.size(); at += 320) arch->stream_feed(l.session, pcm.data() + at, 320, nullptr);
    arch->stream_finalize(l.session, nullptr);
    busy += now_s() - t0;
  }
  state.counters["RTF"] = busy / static_cast<double>(state.iterations()) / 10.0;
  state.counters["tokens"] = static_cast<double>(l.s().tokens.size());
}

void BM_PartialDecode(benchmark::State& state) {
  Loaded l(static_cast<int>(state.range(0)));
  if (l.session == nullptr) return state.SkipWithError("load failed");
  const auto& pcm = ten_seconds();
  const auto* arch = l.m().arch;
  // Stable frames without partial decodes: an interval longer than the audio.
  transcribe_moonshine_streaming_stream_ext e{};
  e.struct_size = sizeof e;
  e.kind = TRANSCRIBE_MOONSHINE_STREAMING_STREAM_EXT_KIND;
  e.partial_interval_ms = 60000;
  transcribe_stream_params p{sizeof p, &e};
  arch->stream_begin(l.session, nullptr, &p);
  arch->stream_feed(l.session, pcm.data(), static_cast<int>(pcm.size()), nullptr);
  for (auto _ : state) mss::decode_partial(l.s(), l.m(), false);
  state.counters["stable_frames"] = l.s().n_flushed;
  state.counters["tokens"] = static_cast<double>(l.s().tokens.size());
}

BENCHMARK(BM_Clip)->ArgName("threads")->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_Stream)->ArgName("threads")->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_PartialDecode)
    ->ArgName("threads")
    ->Arg(2)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::filesystem::remove(model_path());
  return 0;
}
