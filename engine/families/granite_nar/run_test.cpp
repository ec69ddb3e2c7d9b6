#include "engine/families/granite_nar/run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/core/dump_testutil.h"
#include "engine/core/log_capture_for_tests.h"
#include "engine/families/granite/encoder.h"
#include "engine/families/granite_nar/granite_nar_testutil.h"
#include "engine/families/granite_nar/graphs.h"
#include "tests/testkit/testkit.h"

namespace transcribe::granite_nar {
namespace {

using granite_nar_test::audio;
using granite_nar_test::Loaded;
using granite_nar_test::Tiny;
using granite_nar_test::TinyModel;
using testutil::tensor_values;

TEST(GraniteNarDecoding, InsertionSlots) {
  struct Case {
    std::vector<int32_t> h, want;
  };
  const int32_t s = 9;
  for (const Case& c : {Case{{}, {s, s, s, s, s, s, s, s}}, Case{{1}, {s, 1, s, s, s, s, s, s}},
                        Case{{1, 2}, {s, 1, s, 2, s, s, s, s}}, Case{{1, 2, 3}, {s, 1, s, 2, s, 3, s, s}},
                        Case{{1, 2, 3, 4}, {s, 1, s, 2, s, 3, s, 4, s}}}) {
    std::vector<int32_t> out;
    add_insertion_slots(c.h, s, out);
    EXPECT_EQ(out, c.want) << c.h.size();
  }
}

TEST(GraniteNarDecoding, ArgmaxCollapseDropsEndOfText) {
  // Rows of three columns; e = 2 is the end of text.
  auto row = [](int32_t c) {
    std::vector<float> r(3, 0.0f);
    r[static_cast<size_t>(c)] = 1.0f;
    return r;
  };
  struct Case {
    std::vector<int32_t> argmax, want;
  };
  for (const Case& c : {Case{{0, 0, 2, 0}, {0, 0}}, Case{{0, 0, 0}, {0}}, Case{{2, 1, 2, 2, 1}, {1, 1}},
                        Case{{1, 0, 1}, {1, 0, 1}}}) {
    std::vector<float> logits;
    for (int32_t a : c.argmax) {
      const auto r = row(a);
      logits.insert(logits.end(), r.begin(), r.end());
    }
    std::vector<int32_t> out;
    argmax_collapse_drop_eos(logits, 3, static_cast<int32_t>(c.argmax.size()), 2, out);
    EXPECT_EQ(out, c.want);
  }
  // Ties go to the first column.
  std::vector<int32_t> out;
  argmax_collapse_drop_eos({1.0f, 1.0f, 0.0f}, 3, 1, 2, out);
  EXPECT_EQ(out, std::vector<int32_t>{0});
}

TEST(GraniteNarDecoding, BpeHypothesisPoolsByImportance) {
  // Four frames of four classes, pools of two frames.
  const std::vector<float> z = {0, 5, 0, 0,  //
                                0, 5, 0, 0,  //
                                0, 0, 0, 9,  //
                                9, 0, 0, 0};
  struct Case {
    std::vector<float> w;
    int32_t blank;
    std::vector<int32_t> want;
  };
  const std::vector<Case> cases = {
      // blank 0: class 1 → id 0, class 3 (pool mean 4.5 beats 4.5? frame 3 weighs more) → id 2
      {{1, 1, 1, 0.1f}, 0, {0, 2}},
      // the second pool leans on its blank frame: blank wins and nothing is added
      {{1, 1, 0.1f, 1}, 0, {0}},
      // another blank id: classes are the ids themselves, column 0 only ever counts as blank
      {{1, 1, 1, 0.1f}, 2, {1, 3}},
      {{1, 1, 0.1f, 1}, 2, {1}},
      // pools without importance are blank
      {{0, 0, 1, 0.1f}, 0, {2}},
      {{0, 0, 0, 0}, 0, {}},
  };
  for (const Case& c : cases) {
    std::vector<int32_t> out;
    compute_bpe_ctc_initial_hypothesis(c.w, z, 4, 4, 2, c.blank, out);
    EXPECT_EQ(out, c.want) << c.w[2] << " " << c.blank;
  }
  // Repeats across pools collapse; a blank pool between them splits them.
  const std::vector<float> rep = {0, 5, 0, 0, 0, 5, 0, 0, 9, 0, 0, 0, 0, 5, 0, 0};
  std::vector<int32_t> out;
  compute_bpe_ctc_initial_hypothesis({1, 1, 1, 1}, rep, 4, 4, 1, 0, out);
  EXPECT_EQ(out, (std::vector<int32_t>{0, 0}));
  testing::LogCapture log;
  compute_bpe_ctc_initial_hypothesis({1, 1}, rep, 4, 4, 1, 0, out);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "granite_nar BPE CTC: importance has 2 entries, need >= 4"));
}

TEST(GraniteNarDecoding, ProjectorWindows) {
  GraniteNarHParams hp;
  hp.prj_block_size = 15;
  hp.prj_downsample_rate = 5;
  const ProjectorGeometry g = projector_geometry(hp, 25);
  EXPECT_EQ(g.n_windows, 2);
  EXPECT_EQ(g.window_pad, 5);
  EXPECT_EQ(g.n_audio, 6);
  EXPECT_EQ(g.queries_per_window, 3);
  for (auto [e, want] : {std::pair{4, 3}, std::pair{8, 7}, std::pair{-1, 7}, std::pair{1, 0}, std::pair{0, 0},
                         std::pair{9, 8}, std::pair{-9, -1}}) {
    EXPECT_EQ(captured_layer(e, 8), want) << e;
  }
}

class GraniteNarRun : public testutil::SteeredModelTest<TinyModel, &granite_nar_test::steer_hello> {
 protected:
  // The encoder of `l` over stacked rows of one second, computed.
  static EncoderGraph encode(Loaded& l, std::vector<float>& cat) {
    GraniteNarSession& s = l.s();
    const auto pcm = audio(16000);
    int32_t t = 0;
    EXPECT_EQ(granite::compute_mel_encoder_input(*l.m().frontend, pcm.data(), 16000, 1, s.mel_input, t),
              TRANSCRIBE_OK);
    EXPECT_TRUE(renew_graph_ctx(s.compute_ctx, size_t{32} << 20));
    const EncoderGraph e = build_encoder_graph(s.compute_ctx, l.m().weights, l.m().hparams, t, false);
    if (e.graph == nullptr) return e;
    ggml_backend_sched_t sched = ensure_sched(s);
    configure_sched_n_threads(sched, 2);
    ggml_backend_sched_reset(sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, e.graph));
    granite::set_encoder_inputs(e, l.m().hparams, s.mel_input.data());
    EXPECT_EQ(ggml_backend_sched_graph_compute(sched, e.graph), GGML_STATUS_SUCCESS);
    cat.resize(static_cast<size_t>(ggml_nelements(e.cat_out)));
    ggml_backend_tensor_get(e.cat_out, cat.data(), 0, cat.size() * sizeof(float));
    return e;
  }
  // Frame-major features [width, T] of the slot `i` of `n` equal-width slots.
  static std::vector<float> slot(const std::vector<float>& cat, int i, int n, int width) {
    std::vector<float> out;
    const size_t t = cat.size() / static_cast<size_t>(n * width);
    for (size_t f = 0; f < t; ++f) {
      const float* row = cat.data() + f * static_cast<size_t>(n * width) + static_cast<size_t>(i * width);
      out.insert(out.end(), row, row + width);
    }
    return out;
  }
};

TEST_F(GraniteNarRun, CapturedLayersInListOrder) {
  Tiny t;
  t.enc_layers = 8;
  t.layers = {4, 8};
  Loaded l(write(TinyModel(t), "a.gguf"));
  ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
  std::vector<float> cat;
  const EncoderGraph e = encode(l, cat);
  ASSERT_NE(e.graph, nullptr);
  ASSERT_EQ(e.cat_out->ne[0], 32);
  // Slot 0 is layer 3 after the character-CTC feedback: its tap (before) plus the
  // bypass of the softmax of the logits.
  const std::vector<float> before = tensor_values(e.block_taps[0]), logits = tensor_values(e.ctc_logits);
  const auto& w = l.m().weights;
  const std::vector<float> bw = tensor_values(w.ctc_bypass.w), bb = tensor_values(w.ctc_bypass.b);
  const int64_t T = e.cat_out->ne[1], C = 6, H = 16;
  std::vector<float> want(before.size());
  for (int64_t f = 0; f < T; ++f) {
    std::vector<double> p(C);
    double mx = -1e30, sum = 0;
    for (int64_t c = 0; c < C; ++c) mx = std::max<double>(mx, logits[f * C + c]);
    for (int64_t c = 0; c < C; ++c) sum += (p[c] = std::exp(logits[f * C + c] - mx));
    for (int64_t h = 0; h < H; ++h) {
      double acc = bb[h];
      for (int64_t c = 0; c < C; ++c) acc += bw[h * C + c] * p[c] / sum;
      want[f * H + h] = before[f * H + h] + static_cast<float>(acc);
    }
  }
  const std::vector<float> first = slot(cat, 0, 2, 16);
  for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(first[i], want[i], 1e-4f) << i;
  EXPECT_EQ(slot(cat, 1, 2, 16), tensor_values(e.block_taps[2]));
  // Blank probabilities are class 0 of the softmax.
  const std::vector<float> blank = tensor_values(e.blank_probs);
  ASSERT_EQ(blank.size(), static_cast<size_t>(T));
  double s0 = 0;
  for (int64_t c = 0; c < C; ++c) s0 += std::exp(logits[c] - logits[0]);
  EXPECT_NEAR(blank[0], 1.0 / s0, 1e-5);

  // {-1, 1}: the last layer first, then layer 0.
  Tiny t2 = t;
  t2.layers = {-1, 1};
  Loaded l2(write(TinyModel(t2), "b.gguf"));
  ASSERT_EQ(l2.status, TRANSCRIBE_OK);
  std::vector<float> cat2;
  const EncoderGraph e2 = encode(l2, cat2);
  ASSERT_NE(e2.graph, nullptr);
  EXPECT_EQ(slot(cat2, 0, 2, 16), tensor_values(e2.block_taps[2]));
  EXPECT_EQ(slot(cat2, 1, 2, 16), tensor_values(e2.block0_out));
}

TEST_F(GraniteNarRun, ALayerIndexOutsideTheEncoderFailsTheRun) {
  Tiny t;
  t.enc_layers = 8;
  t.layers = {9};
  Loaded l(write(TinyModel(t)));
  ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
  EXPECT_EQ(l.run(audio(16000)), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, "granite_nar encoder: missing capture for layer index 9"));
  EXPECT_FALSE(l.s().valid);
}

TEST_F(GraniteNarRun, SteeredTextComesThroughTheRun) {
  Loaded l(steered());
  ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
  // Run parameters change nothing, and an abort request set before the run is not polled.
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  transcribe_set_abort_callback(l.session, [](void*) { return true; }, nullptr);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(l.run(audio(16000), i == 0 ? nullptr : &p), TRANSCRIBE_OK) << log_.all();
    EXPECT_EQ(l.text(), "hello");
    ASSERT_EQ(l.s().segments.size(), 1u);
    EXPECT_EQ(l.s().segments[0].t0_ms, 0);
    EXPECT_EQ(l.s().segments[0].t1_ms, 1000);
    EXPECT_EQ(l.s().timestamp_kind, 0);
    EXPECT_GT(l.s().n_audio, 0);
    EXPECT_GT(l.s().decode_us, 0);
    p.pnc = 2;
    p.itn = 2;
    p.keep_special_tokens = 1;
    p.language = "en";
  }
  // A context shorter than the audio tokens and the slots.
  Loaded small(steered("small.gguf"), 8);
  ASSERT_EQ(small.status, TRANSCRIBE_OK);
  EXPECT_EQ(small.run(audio(16000)), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, "granite_nar run: input too long — "));
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, "text tokens exceed the 8-token context."));
}

TEST_F(GraniteNarRun, AClipTooShortForOneAudioPositionIsAnEmptyTranscript) {
  Loaded l(steered());
  ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
  // 20 ms: one stacked frame, fewer than the projector's downsampling of 2, while the
  // BPE head still proposes a word.
  ASSERT_EQ(l.run(audio(320)), TRANSCRIBE_OK) << log_.all();
  EXPECT_EQ(l.s().n_frames, 1);
  EXPECT_EQ(l.s().n_audio, 0);
  EXPECT_EQ(l.text(), "");
  EXPECT_TRUE(l.s().valid);
  ASSERT_EQ(l.s().segments.size(), 1u);
  EXPECT_EQ(l.s().segments[0].t1_ms, 20);
  EXPECT_EQ(l.s().decode_us, 0);
}

TEST_F(GraniteNarRun, WithoutBpeHeadTheTextIsEmpty) {
  TinyModel m;
  m.drop_bpe_head();
  Loaded l(write(m));
  ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
  ASSERT_EQ(l.run(audio(16000)), TRANSCRIBE_OK) << log_.all();
  EXPECT_EQ(l.text(), "");
  EXPECT_TRUE(l.s().valid);
  ASSERT_EQ(l.s().segments.size(), 1u);
  EXPECT_EQ(l.s().segments[0].t1_ms, 1000);
  EXPECT_EQ(l.s().decode_us, 0);
}

}  // namespace
}  // namespace transcribe::granite_nar
