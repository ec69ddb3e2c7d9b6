#include "engine/families/parakeet/decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/core/abort_testutil.h"
#include "engine/core/blocks_testutil.h"
#include "engine/core/ctc_testutil.h"
#include "engine/core/log_capture_for_tests.h"
#include "engine/families/parakeet/weights.h"
#include "tests/testkit/testkit.h"

namespace transcribe::parakeet {
namespace {

using blocks_test::Fixture;

// A fixture of tools/reference/parakeet_decoders.py.
Fixture decoders_fixture(const std::string& name) { return Fixture(name, "parakeet"); }

// The token list stored under `prefix` as four parallel arrays.
std::vector<TdtToken> tokens(const Fixture& f, const std::string& prefix) {
  const auto id = f.data(prefix + ".id"), conf = f.data(prefix + ".conf");
  const auto frame = f.data(prefix + ".frame"), dur = f.data(prefix + ".duration");
  std::vector<TdtToken> out;
  for (size_t i = 0; i < id.size(); ++i) {
    out.push_back({static_cast<int32_t>(id[i]), conf[i], static_cast<int32_t>(frame[i]), static_cast<int32_t>(dur[i])});
  }
  return out;
}

void expect_near_all(const std::vector<float>& got, const std::vector<float>& want, float tol, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << what << " [" << i << "]";
}

void expect_tokens(const std::vector<TdtToken>& got, const std::vector<TdtToken>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].id, want[i].id) << "token " << i;
    EXPECT_EQ(got[i].frame, want[i].frame) << "token " << i;
    EXPECT_EQ(got[i].duration, want[i].duration) << "token " << i;
    EXPECT_NEAR(got[i].confidence, want[i].confidence, 2e-5f) << "token " << i;
  }
}

std::vector<float> first(const std::vector<float>& v, size_t n) { return {v.begin(), v.begin() + n}; }

// The fixture's transducer as host decoder weights; the RNN-T variant keeps only the
// token rows of the joint output and uses its own blank bias.
void load_transducer(const Fixture& f, bool rnnt, HostDecoderWeights& w) {
  const auto& p = f.params();
  const int vocab = p["vocab"], hidden = p["hidden"], layers = p["layers"];
  w.kind = rnnt ? head_rnnt : head_tdt;
  w.predictor.hidden = hidden;
  w.predictor.vocab = vocab;
  w.predictor.embed = f.data("embed");
  w.predictor.layers.resize(static_cast<size_t>(layers));
  for (int l = 0; l < layers; ++l) {
    HostLstmLayer& layer = w.predictor.layers[static_cast<size_t>(l)];
    layer.wx = f.data("wx" + std::to_string(l));
    layer.wh = f.data("wh" + std::to_string(l));
    layer.bias = f.data("b" + std::to_string(l));
  }
  ASSERT_TRUE(upload_predictor(w.predictor));
  const std::vector<int32_t> durations = p["durations"].get<std::vector<int32_t>>();
  HostJoint& j = w.joint;
  j.enc_dim = p["d_enc"];
  j.pred_dim = hidden;
  j.joint_hidden = p["joint_hidden"];
  j.n_out = rnnt ? vocab : vocab + static_cast<int>(durations.size());
  j.activation = p["activation"].get<std::string>();
  j.enc_w = f.data("enc_w");
  j.enc_b = f.data("enc_b");
  j.pred_w = f.data("pred_w");
  j.pred_b = f.data("pred_b");
  j.out_b = rnnt ? f.data("rnnt_out_b") : f.data("out_b");
  const std::vector<float> out_w = f.data("out_w");
  ASSERT_TRUE(upload_joint(j, first(out_w, static_cast<size_t>(j.n_out * j.joint_hidden))));
  if (!rnnt) w.durations = durations;
  w.max_symbols = p["max_symbols"];
  w.blank_id = vocab - 1;
}

TEST(ParakeetDecoderReference, PredictorJointAndProjectionMatchNumpy) {
  const Fixture f = decoders_fixture("transducer.json");
  HostDecoderWeights w;
  load_transducer(f, false, w);
  EXPECT_TRUE(w.predictor.layers[0].wx.empty()) << "host copies are released once uploaded";
  EXPECT_TRUE(w.joint.enc_w.empty());

  PredGraph pg;
  build_pred_graph(pg, w.predictor, 2);
  ASSERT_TRUE(pg.ready);
  JointGraph jg;
  build_joint_graph(jg, w.joint, pg.backend);
  ASSERT_TRUE(jg.ready);

  const std::vector<float> frames = f.data("frames");
  const int t_enc = f.params()["t_enc"];
  std::vector<float> proj;
  ASSERT_TRUE(precompute_enc_proj_ggml(w.joint, pg.backend, frames.data(), t_enc, w.joint.enc_dim, proj));
  expect_near_all(proj, f.data("enc_proj"), 1e-5f, "enc_proj");

  LstmState s0, s1, s2;
  const int layers = static_cast<int>(w.predictor.layers.size());
  for (LstmState* s : {&s0, &s1, &s2}) s->reset(layers, w.predictor.hidden);
  std::vector<float> scratch;
  predictor_step_ggml(w.predictor, pg, -1, s0, s1, scratch);
  EXPECT_EQ(scratch, std::vector<float>(4, 0.0f)) << "the first step's input is zero, not the blank's row";
  const float* top = predictor_step_ggml(w.predictor, pg, 2, s1, s2, scratch);
  for (int l = 0; l < layers; ++l) {
    const std::string n = std::to_string(l);
    expect_near_all(s1.h[static_cast<size_t>(l)], f.data("step1.h" + n), 1e-5f, "step1 h");
    expect_near_all(s1.c[static_cast<size_t>(l)], f.data("step1.c" + n), 1e-5f, "step1 c");
    expect_near_all(s2.h[static_cast<size_t>(l)], f.data("step2.h" + n), 1e-5f, "step2 h");
    expect_near_all(s2.c[static_cast<size_t>(l)], f.data("step2.c" + n), 1e-5f, "step2 c");
  }
  EXPECT_EQ(top, s2.h.back().data());

  std::vector<float> logits;
  joint_step(w.joint, jg, proj.data() + 3 * w.joint.joint_hidden, top, logits);
  expect_near_all(logits, f.data("joint.f3"), 1e-4f, "joint logits");
}

TEST(ParakeetDecoderReference, GreedySearchesMatchNumpy) {
  const Fixture f = decoders_fixture("transducer.json");
  const std::vector<float> frames = f.data("frames");
  const int t_enc = f.params()["t_enc"];
  const int d_enc = f.params()["d_enc"];
  {
    HostDecoderWeights w;
    load_transducer(f, false, w);
    std::vector<TdtToken> out;
    ASSERT_EQ(decode_tdt_greedy(w, frames.data(), t_enc, d_enc, 2, out), TRANSCRIBE_OK);
    expect_tokens(out, tokens(f, "tdt"));
  }
  {
    HostDecoderWeights w;
    load_transducer(f, true, w);
    std::vector<TdtToken> out;
    ASSERT_EQ(decode_rnnt_greedy(w, frames.data(), t_enc, d_enc, 2, out), TRANSCRIBE_OK);
    expect_tokens(out, tokens(f, "rnnt"));
  }
  {
    const Fixture c = decoders_fixture("ctc.json");
    HostDecoderWeights w;
    w.kind = head_ctc;
    w.ctc_n_classes = c.params()["classes"];
    w.ctc_blank = w.ctc_n_classes - 1;
    w.ctc_d_enc = c.params()["d_enc"];
    w.ctc_w = c.data("w");
    w.ctc_b = c.data("b");
    const std::vector<float> x = c.data("frames");
    std::vector<TdtToken> out;
    ASSERT_EQ(decode_ctc_greedy(w, x.data(), c.params()["t_enc"], w.ctc_d_enc, 1, out), TRANSCRIBE_OK);
    expect_tokens(out, tokens(c, "ctc"));
  }
}

// A transducer whose logits are the frame itself (through ReLU): the encoder and output
// projections are identities and the predictor's contribution is zero, so each frame
// row states the V token logits followed by the duration logits.
std::vector<float> identity(int n) {
  std::vector<float> m(static_cast<size_t>(n * n), 0.0f);
  for (int i = 0; i < n; ++i) m[static_cast<size_t>(i * n + i)] = 1.0f;
  return m;
}

HostDecoderWeights scripted(int vocab, std::vector<int32_t> durations, int max_symbols) {
  HostDecoderWeights w;
  const int n = vocab + static_cast<int>(durations.size());
  w.kind = durations.empty() ? head_rnnt : head_tdt;
  HostPredictor& p = w.predictor;
  p.hidden = 2;
  p.vocab = vocab;
  p.embed.assign(static_cast<size_t>(vocab * 2), 0.25f);
  p.layers.resize(1);
  p.layers[0].wx.assign(16, 0.1f);
  p.layers[0].wh.assign(16, -0.1f);
  p.layers[0].bias.assign(8, 0.0f);
  EXPECT_TRUE(upload_predictor(p));
  HostJoint& j = w.joint;
  j.enc_dim = j.joint_hidden = j.n_out = n;
  j.pred_dim = 2;
  j.activation = "relu";
  j.enc_w = identity(n);
  j.enc_b.assign(static_cast<size_t>(n), 0.0f);
  j.pred_w.assign(static_cast<size_t>(2 * n), 0.0f);
  j.pred_b.assign(static_cast<size_t>(n), 0.0f);
  j.out_b.assign(static_cast<size_t>(n), 0.0f);
  EXPECT_TRUE(upload_joint(j, identity(n)));
  w.durations = std::move(durations);
  w.max_symbols = max_symbols;
  w.blank_id = vocab - 1;
  return w;
}

// T frames, each the same row of logits.
std::vector<float> repeat(const std::vector<float>& row, int t) {
  std::vector<float> out;
  for (int i = 0; i < t; ++i) out.insert(out.end(), row.begin(), row.end());
  return out;
}

constexpr int kVocab = 4;  // blank = 3
const std::vector<int32_t> kDurations = {0, 1, 2, 3, 4};

TEST(ParakeetTdt, BlankOfDurationZeroNeedsOneJointEvaluationPerFrame) {
  HostDecoderWeights w = scripted(kVocab, kDurations, 10);
  const int t = 7;
  // token logits: blank highest; duration logits: duration 0 highest.
  const std::vector<float> frames = repeat({0, 1, 0, 5, 3, 1, 0, 0, 0}, t);
  std::vector<TdtToken> out;
  DecodeStats stats;
  ASSERT_EQ(decode_tdt_greedy(w, frames.data(), t, 9, 1, out, {.stats = &stats}), TRANSCRIBE_OK);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(stats.joint_evals, t);
  EXPECT_EQ(stats.iterations, 10 * t);
  EXPECT_EQ(stats.predictor_steps, 1);  // the blank never changes the predictor's input
}

TEST(ParakeetTdt, NonBlankOfDurationZeroWithoutSymbolLimitStopsAtTheIterationCap) {
  testing::LogCapture log;
  HostDecoderWeights w = scripted(kVocab, kDurations, 0);
  const int t = 3;
  const std::vector<float> frames = repeat({0, 4, 0, 1, 3, 1, 0, 0, 0}, t);
  std::vector<TdtToken> out;
  DecodeStats stats;
  EXPECT_EQ(decode_tdt_greedy(w, frames.data(), t, 9, 1, out, {.stats = &stats}), TRANSCRIBE_ERR_BACKEND);
  const int cap = 16 * t + 1024;
  EXPECT_EQ(stats.iterations, cap);
  ASSERT_EQ(out.size(), static_cast<size_t>(cap)) << "tokens found before the cap stay";
  EXPECT_EQ(out.back().frame, 0);
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR,
                           "parakeet decoder: hit iteration cap (1072) — pathological logits or loop bug"));
}

TEST(ParakeetTdt, TiesPickTheLowestTokenAndDurationIndex) {
  HostDecoderWeights w = scripted(kVocab, kDurations, 10);
  // Tokens 1 and 2 tie; durations at indices 2 and 4 tie -> token 1, duration 2.
  const std::vector<float> frames = repeat({0, 5, 5, 1, 0, 0, 7, 0, 7}, 4);
  std::vector<TdtToken> out;
  ASSERT_EQ(decode_tdt_greedy(w, frames.data(), 4, 9, 1, out), TRANSCRIBE_OK);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].id, 1);
  EXPECT_EQ(out[0].duration, 2);
  EXPECT_EQ(out[0].frame, 0);
  EXPECT_EQ(out[1].frame, 2);
}

TEST(ParakeetTdt, FrameSkipsSymbolLimitAndSingleFrame) {
  HostDecoderWeights w = scripted(kVocab, kDurations, 3);
  // Frame 0: blank of duration 2 (frame 1 is never looked at); frame 2: token 2 of
  // duration 0 until the per-frame limit of 3 forces the advance; frame 3: token 0 of
  // duration 1.
  const std::vector<float> frames = {
      0, 0, 0, 5, 0, 0, 5, 0, 0,  // 0
      0, 9, 0, 0, 0, 9, 0, 0, 0,  // 1 (skipped)
      0, 0, 6, 0, 6, 0, 0, 0, 0,  // 2
      6, 0, 0, 0, 0, 6, 0, 0, 0,  // 3
  };
  std::vector<TdtToken> out;
  DecodeStats stats;
  ASSERT_EQ(decode_tdt_greedy(w, frames.data(), 4, 9, 1, out, {.stats = &stats}), TRANSCRIBE_OK);
  ASSERT_EQ(out.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(out[static_cast<size_t>(i)].id, 2);
    EXPECT_EQ(out[static_cast<size_t>(i)].frame, 2);
    EXPECT_EQ(out[static_cast<size_t>(i)].duration, 0);
  }
  EXPECT_EQ(out[3].id, 0);
  EXPECT_EQ(out[3].frame, 3);
  EXPECT_EQ(stats.joint_evals, 5);
  EXPECT_GT(out[3].confidence, 0.0f);
  EXPECT_LT(out[3].confidence, 1.0f);

  std::vector<TdtToken> one;
  ASSERT_EQ(decode_tdt_greedy(w, frames.data() + 3 * 9, 1, 9, 1, one), TRANSCRIBE_OK);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].frame, 0);
  EXPECT_EQ(one[0].duration, 1);
}

using testutil::AbortAfter;

TEST(ParakeetDecoders, AbortStopsEachSearchAndKeepsTheTokensSoFar) {
  const int t = 6;
  {
    HostDecoderWeights w = scripted(kVocab, kDurations, 10);
    const std::vector<float> frames = repeat({0, 3, 0, 0, 0, 4, 0, 0, 0}, t);  // token 1, duration 1
    AbortAfter a{.stop_at = 4};
    std::vector<TdtToken> out;
    EXPECT_EQ(decode_tdt_greedy(w, frames.data(), t, 9, 1, out, {&AbortAfter::cb, &a}), TRANSCRIBE_ERR_ABORTED);
    EXPECT_EQ(out.size(), 3u);
  }
  {
    HostDecoderWeights w = scripted(kVocab, {}, 10);
    const std::vector<float> frames = repeat({0, 0, 3, 0}, t);
    AbortAfter a{.stop_at = 5};
    std::vector<TdtToken> out;
    EXPECT_EQ(decode_rnnt_greedy(w, frames.data(), t, 4, 1, out, {&AbortAfter::cb, &a}), TRANSCRIBE_ERR_ABORTED);
    EXPECT_EQ(out.size(), 4u);
  }
  {
    HostDecoderWeights w;
    w.ctc_n_classes = 3;
    w.ctc_d_enc = 3;
    w.ctc_w = identity(3);
    w.ctc_b.assign(3, 0.0f);
    const std::vector<float> frames = {5, 0, 0, 0, 5, 0, 5, 0, 0, 0, 5, 0};
    AbortAfter a{.stop_at = 3};
    std::vector<TdtToken> out;
    EXPECT_EQ(decode_ctc_greedy(w, frames.data(), 4, 3, 1, out, {&AbortAfter::cb, &a}), TRANSCRIBE_ERR_ABORTED);
    EXPECT_EQ(out.size(), 2u);
  }
  // A callback that never fires changes nothing.
  HostDecoderWeights w = scripted(kVocab, kDurations, 10);
  const std::vector<float> frames = repeat({0, 3, 0, 0, 0, 4, 0, 0, 0}, t);
  AbortAfter never{.stop_at = 1 << 30};
  std::vector<TdtToken> out;
  EXPECT_EQ(decode_tdt_greedy(w, frames.data(), t, 9, 1, out, {&AbortAfter::cb, &never}), TRANSCRIBE_OK);
  EXPECT_EQ(out.size(), static_cast<size_t>(t));
}

TEST(ParakeetRnnt, NonBlankEveryStepAdvancesAfterTenTokensAndTiesPickTheLowestId) {
  HostDecoderWeights w = scripted(kVocab, {}, 10);
  const int t = 5;
  const std::vector<float> frames = repeat({0, 2, 2, 1}, t);
  std::vector<TdtToken> out;
  DecodeStats stats;
  ASSERT_EQ(decode_rnnt_greedy(w, frames.data(), t, 4, 1, out, {.stats = &stats}), TRANSCRIBE_OK);
  ASSERT_EQ(out.size(), static_cast<size_t>(10 * t));
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].id, 1);
    EXPECT_EQ(out[i].frame, static_cast<int>(i / 10));
    EXPECT_EQ(out[i].duration, 1);
  }
  EXPECT_EQ(stats.iterations, 10 * t);
}

HostDecoderWeights ctc_identity(int classes) {
  HostDecoderWeights w;
  w.kind = head_ctc;
  w.ctc_n_classes = classes;
  w.ctc_blank = classes - 1;
  w.ctc_d_enc = classes;
  w.ctc_w = identity(classes);
  w.ctc_b.assign(static_cast<size_t>(classes), 0.0f);
  w.blank_id = classes - 1;
  return w;
}


TEST(ParakeetCtc, CollapsesRepeatsAndBlanks) {
  const HostDecoderWeights w = ctc_identity(9);  // blank = 8
  const std::vector<float> frames = testutil::one_hot_rows({5, 5, 8, 5, 7, 7}, 9, 8.0f);
  std::vector<TdtToken> out;
  ASSERT_EQ(decode_ctc_greedy(w, frames.data(), 6, 9, 0, out), TRANSCRIBE_OK);
  ASSERT_EQ(out.size(), 3u);
  const std::pair<int, int> want[] = {{5, 0}, {5, 3}, {7, 4}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(out[i].id, want[i].first);
    EXPECT_EQ(out[i].frame, want[i].second);
    EXPECT_EQ(out[i].duration, 1);
    // The posterior of a class 8 above eight equal others.
    EXPECT_NEAR(out[i].confidence, std::exp(8.0) / (std::exp(8.0) + 8.0), 1e-5);
  }

  std::vector<TdtToken> none;
  const std::vector<float> blanks = testutil::one_hot_rows({8, 8, 8}, 9, 8.0f);
  EXPECT_EQ(decode_ctc_greedy(w, blanks.data(), 3, 9, 0, none), TRANSCRIBE_OK);
  EXPECT_TRUE(none.empty());

  // Equal maxima pick the lowest class.
  std::vector<float> tie(9, 0.0f);
  tie[2] = tie[6] = 4.0f;
  ASSERT_EQ(decode_ctc_greedy(w, tie.data(), 1, 9, 0, none), TRANSCRIBE_OK);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].id, 2);
}

TEST(ParakeetDecoders, InvalidArgumentsAndWidthMismatch) {
  testing::LogCapture log;
  HostDecoderWeights tdt = scripted(kVocab, kDurations, 10);
  HostDecoderWeights ctc = ctc_identity(4);
  const std::vector<float> frames(64, 0.0f);
  std::vector<TdtToken> out;
  EXPECT_EQ(decode_tdt_greedy(tdt, nullptr, 2, 9, 1, out), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(decode_tdt_greedy(tdt, frames.data(), 0, 9, 1, out), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(decode_rnnt_greedy(tdt, frames.data(), 2, 0, 1, out), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(decode_ctc_greedy(ctc, frames.data(), -1, 4, 1, out), TRANSCRIBE_ERR_INVALID_ARGUMENT);

  EXPECT_EQ(decode_tdt_greedy(tdt, frames.data(), 2, 8, 1, out), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "parakeet decoder: enc d_model mismatch (got 8, expected 9)"));
  EXPECT_EQ(decode_rnnt_greedy(tdt, frames.data(), 2, 8, 1, out), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "parakeet decoder (rnnt): enc d_model mismatch (got 8, expected 9)"));
  EXPECT_EQ(decode_ctc_greedy(ctc, frames.data(), 2, 5, 1, out), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "parakeet decoder (ctc): enc d_model mismatch (got 5, expected 4)"));

  // Weights whose graphs were never built cannot decode.
  HostDecoderWeights empty;
  empty.joint.enc_dim = 9;
  EXPECT_EQ(decode_tdt_greedy(empty, frames.data(), 2, 9, 1, out), TRANSCRIBE_ERR_BACKEND);
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "parakeet decoder: ggml decode graph build failed"));
  EXPECT_TRUE(out.empty());
}

TEST(ParakeetDecoders, EntropyConfidenceRunsFromUniformToCertain) {
  const std::vector<float> uniform(5, 1.0f);
  EXPECT_NEAR(entropy_confidence(uniform.data(), 5), 0.0f, 1e-6f);
  const std::vector<float> certain = {0, 200, 0, 0, 0};
  EXPECT_NEAR(entropy_confidence(certain.data(), 5), 1.0f, 1e-6f);
  EXPECT_EQ(entropy_confidence(certain.data(), 1), 1.0f);
  // Tokens the joint rules out entirely leave the confidence of the rest.
  const std::vector<float> two = {0, 0, -INFINITY, -INFINITY};
  EXPECT_NEAR(entropy_confidence(two.data(), 4), 1.0 - std::log(2.0) / std::log(4.0), 1e-6);
  const std::vector<float> ties = {1, 3, 3, 2};
  EXPECT_EQ(argmax_first(ties.data(), 4), 1);
  EXPECT_EQ(argmax_first(ties.data(), 0), 0);
}

}  // namespace
}  // namespace transcribe::parakeet

namespace transcribe::parakeet {
namespace {

// The reference transducer's frames repeated to `t` frames, so tokens fall on both sides
// of every split below.
std::vector<float> tiled_frames(const Fixture& f, int t) {
  const std::vector<float> one = f.data("frames");
  const size_t d = f.params()["d_enc"].get<size_t>();
  const size_t rows = one.size() / d;
  std::vector<float> out;
  for (int i = 0; i < t; ++i) {
    const float* row = one.data() + (static_cast<size_t>(i) % rows) * d;
    out.insert(out.end(), row, row + d);
  }
  return out;
}

TEST(ParakeetRnntStreaming, SpansDecodedInTurnEqualOneCallOverAll) {
  const Fixture f = decoders_fixture("transducer.json");
  HostDecoderWeights w;
  load_transducer(f, true, w);
  const int d = f.params()["d_enc"];
  const int t = 20;
  const std::vector<float> frames = tiled_frames(f, t);

  std::vector<TdtToken> offline;
  ASSERT_EQ(decode_rnnt_greedy(w, frames.data(), t, d, 1, offline), TRANSCRIBE_OK);
  ASSERT_FALSE(offline.empty());
  for (const std::vector<int>& cuts : std::vector<std::vector<int>>{{0, 20}, {0, 10, 20}, {0, 5, 6, 13, 20}}) {
    SCOPED_TRACE(::testing::PrintToString(cuts));
    LstmState state;  // empty: the first span starts the stream
    int32_t last = 7;  // replaced along with the misshapen state
    std::vector<TdtToken> out;
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
      ASSERT_EQ(decode_rnnt_greedy_streaming(w, frames.data() + static_cast<size_t>(cuts[i]) * d,
                                             cuts[i + 1] - cuts[i], d, state, last, cuts[i], 1, out),
                TRANSCRIBE_OK);
    }
    expect_tokens(out, offline);
    EXPECT_EQ(last, offline.back().id);
  }
}

TEST(ParakeetRnntStreaming, BlankSpanKeepsTheCarriedStateAndOtherHeadsAreRefused) {
  HostDecoderWeights w = scripted(kVocab, {}, 10);
  const int t = 4;
  const std::vector<float> blank = repeat({0, 1, 0, 5}, t);
  LstmState state;
  state.reset(1, 2);
  state.h[0] = {0.5f, -0.5f};
  int32_t last = 1;
  std::vector<TdtToken> out;
  ASSERT_EQ(decode_rnnt_greedy_streaming(w, blank.data(), t, 4, state, last, 100, 1, out), TRANSCRIBE_OK);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(state.h[0], (std::vector<float>{0.5f, -0.5f}));
  EXPECT_EQ(last, 1);

  // Tokens carry the offset; a frame emits at most max_symbols of them.
  const std::vector<float> eager = repeat({0, 2, 2, 1}, 2);
  ASSERT_EQ(decode_rnnt_greedy_streaming(w, eager.data(), 2, 4, state, last, 100, 1, out), TRANSCRIBE_OK);
  ASSERT_EQ(out.size(), 20u);
  EXPECT_EQ(out.front().frame, 100);
  EXPECT_EQ(out.back().frame, 101);
  EXPECT_EQ(out.back().duration, 1);

  for (const char* head : {"tdt", "ctc"}) {
    SCOPED_TRACE(head);
    HostDecoderWeights other = std::string(head) == "tdt" ? scripted(kVocab, kDurations, 10) : ctc_identity(4);
    testing::LogCapture log;
    std::vector<TdtToken> none;
    EXPECT_EQ(decode_rnnt_greedy_streaming(other, blank.data(), t, 4, state, last, 0, 1, none),
              TRANSCRIBE_ERR_NOT_IMPLEMENTED);
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "requires an RNN-T head")) << log.all();
  }
  std::vector<TdtToken> none;
  EXPECT_EQ(decode_rnnt_greedy_streaming(w, blank.data(), t, 5, state, last, 0, 1, none),
            TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(decode_rnnt_greedy_streaming(w, nullptr, t, 4, state, last, 0, 1, none), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace transcribe::parakeet
