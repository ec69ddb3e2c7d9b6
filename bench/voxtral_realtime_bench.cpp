// A voxtral_realtime model of a large shape, built at run time with random F16 weights
// and loaded through the engine as the application loads it. The audio geometry and
// the main widths are the real ones (128 mels of hop 160, 1280 samples per audio token,
// encoder 1280 wide, downsample 4, decoder 3072 wide with 32 query and 8 key/value
// heads); depths and the rest are placeholders (8 encoder and 8 decoder layers, head
// width 128, feed-forward 5120 and 8192, ada width 32, a 32768-piece vocabulary), about
// 3 GB. Each case decodes 10 s or 30 s of synthetic audio with 2 or 8 threads, with
// plain steps (depth 0) or speculation of depth 1.
//
// The weights are not trained, so a run decodes one token per audio position after the
// prompt unless it meets end-of-stream. Counters: RTF (run time / audio time),
// encode_ms, decode_ms, ms_per_token, tokens (the decoder positions after the prompt)
// and peak_MiB. OpenMP workers wait as the
// program's do (base/openmp_waiting.h) unless the caller chose otherwise.
//
// VoxtralRealtimeStream feeds 30 s in 80 ms pieces at the default pass interval (a pass
// per second of new audio) and finalizes: ms_per_pass (the feeds that ran a pass, and
// the final pass), RTF and peak_MiB. VoxtralRealtimeFourClips decodes four 10 s clips
// as one lock-step batch or as four plain single runs.
//
//   bench/voxtral_realtime_bench --benchmark_filter='VoxtralRealtime/seconds:10/threads:2/depth:0'
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/family_bench.h"
#include "bench/audio_lm_shape.h"
#include "bench/engine_bench.h"
#include "bench/streamed_model_writer.h"
#include "engine/families/voxtral_realtime/batch.h"
#include "engine/families/voxtral_realtime/stream.h"
#include "transcribe.h"

namespace {

using bench::bench_model::ModelWriter;

constexpr int kMels = 128, kHop = 160, kRate = 16000, kPerTok = 8, kDownsample = 4, kDelay = 6;
constexpr int kEncD = 1280, kEncLayers = 8, kEncHeads = 10, kEncFf = 5120, kWindow = 750;
constexpr int kDecD = 3072, kDecLayers = 8, kDecHeads = 32, kDecKvHeads = 8, kHead = 128, kDecFf = 8192;
constexpr int kAda = 32, kVocab = 32768, kDecPositions = 131072;

void write_keys(gguf_context* g) {
  const bench::bench_model::Keys k{g};
  const std::string vk = "stt.voxtral_realtime.";
  k.str("general.architecture", "voxtral_realtime");
  k.u32(vk + "encoder.n_layers", kEncLayers);
  k.u32(vk + "encoder.d_model", kEncD);
  k.u32(vk + "encoder.n_heads", kEncHeads);
  k.u32(vk + "encoder.n_kv_heads", kEncHeads);
  k.u32(vk + "encoder.head_dim", kHead);
  k.u32(vk + "encoder.ffn_dim", kEncFf);
  k.u32(vk + "encoder.num_mel_bins", kMels);
  k.u32(vk + "encoder.max_position_embeddings", 8192);
  k.u32(vk + "encoder.sliding_window", kWindow);
  k.f32(vk + "encoder.rope_theta", 1e6f);
  k.f32(vk + "encoder.rms_norm_eps", 1e-5f);
  k.str(vk + "encoder.hidden_act", "silu");
  k.u32(vk + "projector.downsample_factor", kDownsample);
  k.u32(vk + "projector.input_dim", kEncD * kDownsample);
  k.str(vk + "projector.hidden_act", "gelu");
  k.u32(vk + "projector.audio_length_per_tok", kPerTok);
  bench::bench_model::write_lm_keys(
      k, vk + "decoder.",
      {kDecLayers, kDecD, kDecFf, kDecHeads, kDecKvHeads, kHead, 1e-5f, 1e6f, kDecPositions, kVocab});
  k.u32(vk + "decoder.sliding_window", 8192);
  k.u32(vk + "time.default_num_delay_tokens", kDelay);
  k.f32(vk + "time.embed_theta", 10000.0f);
  k.u32(vk + "time.embed_dim", kDecD);
  k.u32(vk + "time.ada_hidden", kAda);
  // Word pieces, then bos and eos.
  std::vector<std::string> pieces;
  for (int i = 0; i < kVocab - 2; ++i) pieces.push_back("\xe2\x96\x81w" + std::to_string(i));
  pieces.push_back("<s>");
  pieces.push_back("</s>");
  k.str("tokenizer.ggml.model", "unigram");
  k.strs("tokenizer.ggml.tokens", pieces);
  k.u32("tokenizer.ggml.bos_token_id", kVocab - 2);
  k.u32("tokenizer.ggml.eos_token_id", kVocab - 1);
  bench::bench_model::write_stft_keys(k, {"mel", kMels, 400, "hann_periodic", "global"});
  k.f32("stt.frontend.global_log_mel_max", 1.5f);
  bench::bench_model::write_plain_mel_range_keys(k);
}

void add_tensors(ModelWriter& w) {
  const int64_t d = kEncD, m = kMels, f = kEncFf, eq = int64_t{kEncHeads} * kHead;
  const int64_t H = kDecD, FF = kDecFf, q = int64_t{kDecHeads} * kHead, kv = int64_t{kDecKvHeads} * kHead;
  bench::bench_model::audio_lm::write_gelu_stem(w, m, d);
  w.vec("enc.final_norm.weight", d, 1.0f);
  for (int l = 0; l < kEncLayers; ++l) {
    const std::string b = "enc.blocks." + std::to_string(l) + ".";
    w.vec(b + "norm_attn.weight", d, 1.0f);
    w.weight(b + "attn.q.weight", {d, eq});
    w.vec(b + "attn.q.bias", eq);
    w.weight(b + "attn.k.weight", {d, eq});
    w.weight(b + "attn.v.weight", {d, eq});
    w.vec(b + "attn.v.bias", eq);
    w.weight(b + "attn.out.weight", {eq, d});
    w.vec(b + "attn.out.bias", d);
    w.vec(b + "norm_ffn.weight", d, 1.0f);
    w.weight(b + "ffn.gate.weight", {d, f});
    w.weight(b + "ffn.up.weight", {d, f});
    w.weight(b + "ffn.down.weight", {f, d});
    w.vec(b + "ffn.down.bias", d);
  }
  w.weight("proj.linear_1.weight", {d * kDownsample, H});
  w.weight("proj.linear_2.weight", {H, H});
  w.weight("dec.token_embd.weight", {H, kVocab});
  for (int l = 0; l < kDecLayers; ++l) {
    const std::string b = "dec.blocks." + std::to_string(l) + ".";
    bench::bench_model::audio_lm::write_lm_layer(w, b, H, q, kv, FF);
    w.weight(b + "ada.linear_1.weight", {H, kAda});
    w.weight(b + "ada.linear_2.weight", {kAda, H});
  }
  w.vec("dec.output_norm.weight", H, 1.0f);
  w.vec("dec.time_embed.inv_freq", H / 2, 0.01f);
}

transcribe_model* model() {
  static const bench::bench_engine::LoadedModel m("murmel_voxtral_realtime_bench.gguf", write_keys, add_tensors);
  return m.get();
}

// Decoder positions after the prompt for `seconds` of audio (left pad 32, delay, 11
// tokens of tail).
int positions_for(int seconds) {
  const int samples_per_token = kHop * kPerTok;
  const int audio = (seconds * kRate + samples_per_token - 1) / samples_per_token;
  return (32 + audio + kDelay + 11) - (33 + kDelay);
}

// Arguments: audio seconds, threads, speculation depth.
void BM_VoxtralRealtime(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.spec_tokens = static_cast<int32_t>(state.range(2));
  bench::bench_engine::run_audio(
      state, model(), seconds, static_cast<int>(state.range(1)), 0,
      [seconds](transcribe_status, transcribe_session*) { return positions_for(seconds); }, &p);
}

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::unique_ptr<transcribe_session, bench::bench_engine::SessionFree> session_of(transcribe_model* m, int threads) {
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  transcribe_session* raw = nullptr;
  if (m == nullptr || transcribe_session_init(m, &sp, &raw) != TRANSCRIBE_OK) return nullptr;
  return std::unique_ptr<transcribe_session, bench::bench_engine::SessionFree>(raw);
}

// Argument: threads.
void BM_VoxtralRealtimeStream(benchmark::State& state) {
  namespace vr = transcribe::voxtral_realtime;
  constexpr int kSeconds = 30, kPiece = kRate * 80 / 1000;
  auto session = session_of(model(), static_cast<int>(state.range(0)));
  if (!session) return state.SkipWithError("session init failed");
  auto& s = *static_cast<vr::Session*>(session.get());
  const std::vector<float> pcm = bench::bench_model::speechlike_audio(kSeconds);
  bench::peak_memory::reset();
  double pass_ms = 0, total_ms = 0;
  int passes = 0;
  for (auto _ : state) {
    if (vr::stream_begin(session.get(), nullptr, nullptr) != TRANSCRIBE_OK) return state.SkipWithError("begin failed");
    transcribe_stream_update u{};
    u.struct_size = sizeof u;
    const auto start = Clock::now();
    for (size_t at = 0; at < pcm.size(); at += kPiece) {
      const int n = static_cast<int>(std::min<size_t>(kPiece, pcm.size() - at));
      const auto t0 = Clock::now();
      if (vr::stream_feed(session.get(), pcm.data() + at, n, &u) != TRANSCRIBE_OK) return state.SkipWithError("feed failed");
      // A pass leaves no unprocessed samples behind; a feed without one leaves its own.
      // (The pass mark alone cannot tell: once old samples are dropped it can repeat.)
      if (s.stream_pass_samples == static_cast<int64_t>(s.stream_pcm.size())) {
        pass_ms += ms_since(t0);
        ++passes;
      }
    }
    const auto t0 = Clock::now();
    if (vr::stream_finalize(session.get(), &u) != TRANSCRIBE_OK) return state.SkipWithError("finalize failed");
    pass_ms += ms_since(t0);
    ++passes;
    total_ms += ms_since(start);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ms_per_pass"] = passes > 0 ? pass_ms / passes : 0.0;
  state.counters["passes"] = passes / n;
  state.counters["RTF"] = total_ms / n / (kSeconds * 1000.0);
  state.counters["peak_MiB"] = bench::peak_memory::peak_mib();
}

// Arguments: threads, batched.
void BM_VoxtralRealtimeFourClips(benchmark::State& state) {
  auto session = session_of(model(), static_cast<int>(state.range(0)));
  if (!session) return state.SkipWithError("session init failed");
  std::vector<std::vector<float>> clips;
  for (int i = 0; i < 4; ++i) clips.push_back(bench::bench_model::speechlike_audio(10));
  std::vector<const float*> ptrs;
  std::vector<int> lengths;
  for (const auto& c : clips) {
    ptrs.push_back(c.data());
    lengths.push_back(static_cast<int>(c.size()));
  }
  // The batch decodes greedily; the single runs do the same.
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.spec_tokens = 0;
  bench::peak_memory::reset();
  for (auto _ : state) {
    if (state.range(1) != 0) {
      session->batch_results.clear();
      if (transcribe::voxtral_realtime::run_batch(session.get(), ptrs.data(), lengths.data(), 4, &p) != TRANSCRIBE_OK) {
        return state.SkipWithError("batch failed");
      }
    } else {
      for (const auto& c : clips) {
        if (transcribe_run(session.get(), c.data(), static_cast<int32_t>(c.size()), &p) != TRANSCRIBE_OK) {
          return state.SkipWithError("run failed");
        }
      }
    }
  }
  state.counters["RTF"] = benchmark::Counter(40, benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
  state.counters["peak_MiB"] = bench::peak_memory::peak_mib();
}

}  // namespace

BENCHMARK(BM_VoxtralRealtimeStream)
    ->Name("VoxtralRealtimeStream")
    ->ArgNames({"threads"})
    ->Args({2})
    ->Args({8})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

BENCHMARK(BM_VoxtralRealtimeFourClips)
    ->Name("VoxtralRealtimeFourClips")
    ->ArgNames({"threads", "batched"})
    ->ArgsProduct({{2, 8}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

BENCHMARK(BM_VoxtralRealtime)
    ->Name("VoxtralRealtime")
    ->ArgNames({"seconds", "threads", "depth"})
    ->ArgsProduct({{10, 30}, {2, 8}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

int main(int argc, char** argv) {
  return bench::bench_engine::main_with_program_openmp(argc, argv);
}
