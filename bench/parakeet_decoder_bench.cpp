// The parakeet host decoders at real size: encoder width 1024, a two-layer LSTM
// predictor of 640, joint 640, 1025 tokens (blank included) and five durations, over
// 125 encoder frames (10 s of audio), with 1, 2 and 8 threads; and the CTC head over
// the same frames. Two TDT extremes bracket real speech: a blank of duration 1 on every
// frame (one joint evaluation per frame, the predictor once) and a token of duration 1
// on every frame (a predictor step and a joint evaluation per frame). Reports frames
// and joint evaluations per second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/families/parakeet/decoder.h"
#include "engine/families/parakeet/weights.h"
#include "transcribe.h"

namespace {

using namespace transcribe::parakeet;

constexpr int kD = 1024, kHp = 640, kJ = 640, kV = 1025, kLayers = 2, kFrames = 125;
const std::vector<int32_t> kDurations = {0, 1, 2, 3, 4};

std::vector<float> wave(size_t n, float scale, float step) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = scale * std::sin(step * static_cast<float>(i % 9973));
  return v;
}

HostDecoderWeights tdt_weights(bool tokens) {
  HostDecoderWeights w;
  const int e = static_cast<int>(kDurations.size());
  HostPredictor& p = w.predictor;
  p.hidden = kHp;
  p.vocab = kV;
  p.embed = wave(static_cast<size_t>(kV) * kHp, 0.1f, 0.37f);
  p.layers.resize(kLayers);
  for (HostLstmLayer& l : p.layers) {
    l.wx = wave(4 * static_cast<size_t>(kHp) * kHp, 0.02f, 0.41f);
    l.wh = wave(4 * static_cast<size_t>(kHp) * kHp, 0.02f, 0.43f);
    l.bias = wave(4 * static_cast<size_t>(kHp), 0.05f, 0.47f);
  }
  upload_predictor(p);
  HostJoint& j = w.joint;
  j.enc_dim = kD;
  j.pred_dim = kHp;
  j.joint_hidden = kJ;
  j.n_out = kV + e;
  j.activation = "relu";
  j.enc_w = wave(static_cast<size_t>(kD) * kJ, 0.02f, 0.53f);
  j.enc_b = wave(kJ, 0.05f, 0.59f);
  j.pred_w = wave(static_cast<size_t>(kHp) * kJ, 0.02f, 0.61f);
  j.pred_b = wave(kJ, 0.05f, 0.67f);
  j.out_b = wave(static_cast<size_t>(kV + e), 0.05f, 0.71f);
  j.out_b[tokens ? 7 : kV - 1] += 5.0f;  // a token or the blank
  j.out_b[kV + 1] += 5.0f;                // duration 1
  upload_joint(j, wave(static_cast<size_t>(kV + e) * kJ, 0.02f, 0.73f));
  w.durations = kDurations;
  w.max_symbols = 10;
  w.blank_id = kV - 1;
  return w;
}

void BM_TdtGreedy(benchmark::State& state) {
  static const HostDecoderWeights blanks = tdt_weights(false);
  static const HostDecoderWeights tokens = tdt_weights(true);
  const HostDecoderWeights& w = state.range(1) ? tokens : blanks;
  const std::vector<float> frames = wave(static_cast<size_t>(kFrames) * kD, 1.0f, 0.11f);
  std::vector<TdtToken> out;
  DecodeStats stats;
  for (auto _ : state) {
    out.clear();
    decode_tdt_greedy(w, frames.data(), kFrames, kD, static_cast<int>(state.range(0)), out, {.stats = &stats});
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(kFrames), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["joint/s"] =
      benchmark::Counter(static_cast<double>(stats.joint_evals), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["tokens"] = static_cast<double>(out.size());
  state.counters["pred_steps"] = static_cast<double>(stats.predictor_steps);
}
BENCHMARK(BM_TdtGreedy)
    ->ArgNames({"threads", "tokens"})
    ->ArgsProduct({{1, 2, 8}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

void BM_CtcGreedy(benchmark::State& state) {
  HostDecoderWeights w;
  w.ctc_n_classes = kV;
  w.ctc_blank = kV - 1;
  w.ctc_d_enc = kD;
  w.ctc_w = wave(static_cast<size_t>(kV) * kD, 0.02f, 0.29f);
  w.ctc_b = wave(kV, 0.05f, 0.31f);
  w.blank_id = kV - 1;
  const std::vector<float> frames = wave(static_cast<size_t>(kFrames) * kD, 1.0f, 0.11f);
  std::vector<TdtToken> out;
  for (auto _ : state) {
    out.clear();
    decode_ctc_greedy(w, frames.data(), kFrames, kD, 1, out);
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(kFrames), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CtcGreedy)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  transcribe_log_set(nullptr, nullptr);  // the decoders' per-call debug lines
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
