#include "engine/families/gigaam/batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/abort_testutil.h"
#include "engine/families/gigaam/gigaam_testutil.h"
#include "engine/families/gigaam/graphs.h"

namespace transcribe::gigaam {
namespace {

using gigaam_test::Tiny;
using gigaam_test::Tone;

struct Ctx {
  ggml_context* ctx;
  Ctx() : ctx(ggml_init({size_t{4} << 20, nullptr, true})) {}
  ~Ctx() { ggml_free(ctx); }
};

TEST(GigaamBatchFrames, MixedLengthsGetTheirStageAndEncoderCounts) {
  gigaam_test::Loaded l(gigaam_test::write_model(Tiny{}));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  std::vector<int> mel;
  for (size_t n : {16000u, 8000u}) {
    std::vector<float> out;
    int frames = 0;
    const auto pcm = gigaam_test::audio(n);
    ASSERT_EQ(l.m().frontend.compute(pcm.data(), pcm.size(), out, frames), 0);
    mel.push_back(frames);
  }
  EXPECT_EQ(mel, (std::vector<int>{98, 48}));
  Ctx c;
  const GigaamEncoderGraph g = build_encoder_graph(c.ctx, l.m().w, l.m().hp, 98, GGML_TYPE_F32, "CPU", 2, true);
  ASSERT_NE(g.graph, nullptr);
  ASSERT_NE(g.attn_pad_mask, nullptr);
  EXPECT_EQ(g.encoded->ne[1], 25);
  EXPECT_EQ(g.mask_s1->ne[0], 49);
  EXPECT_EQ(g.mask_s2->ne[0], 25);
  const BatchFrames bf = batch_frames(mel, 25);
  EXPECT_EQ(bf.stage1, (std::vector<int>{49, 24}));
  EXPECT_EQ(bf.stage2, (std::vector<int>{25, 12}));
  EXPECT_EQ(bf.valid, (std::vector<int>{25, 12}));
}

TEST(GigaamEncoderGraph, StageLengthsFollowTheSubsamplingKernel) {
  Tiny t;
  t.subs_kernel = 5;
  t.layers = 2;
  gigaam_test::Loaded l(gigaam_test::write_model(t));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  Ctx c;
  const GigaamEncoderGraph g = build_encoder_graph(c.ctx, l.m().w, l.m().hp, 9, GGML_TYPE_F32, "CPU", 2, true);
  ASSERT_NE(g.graph, nullptr);
  EXPECT_EQ(g.mask_s1->ne[0], 5);
  EXPECT_EQ(g.mask_s2->ne[0], 3);
  EXPECT_EQ(g.subsample_out->ne[1], 3);
  EXPECT_EQ(g.mid_index, 0);
  EXPECT_EQ(g.mid_out, g.block0_out);
  // A single utterance or an equal-length batch builds no masks.
  Ctx c1;
  const GigaamEncoderGraph single = build_encoder_graph(c1.ctx, l.m().w, l.m().hp, 1, GGML_TYPE_F32, "CPU", 1, true);
  ASSERT_NE(single.graph, nullptr);
  EXPECT_EQ(single.mask_s1, nullptr);
  EXPECT_EQ(single.encoded->ne[1], 1);
  Ctx c2;
  EXPECT_EQ(build_encoder_graph(c2.ctx, l.m().w, l.m().hp, 0, GGML_TYPE_F32, "CPU", 1, false).graph, nullptr);
}

transcribe_status batch(gigaam_test::Loaded& l, const std::vector<std::vector<float>>& pcm, bool null_second = false) {
  std::vector<const float*> ptrs;
  std::vector<int> lens;
  for (const auto& p : pcm) {
    ptrs.push_back(p.data());
    lens.push_back(static_cast<int>(p.size()));
  }
  if (null_second) ptrs[1] = nullptr;
  l.s().batch_results.clear();
  return run_batch(l.session, ptrs.data(), lens.data(), static_cast<int>(pcm.size()), nullptr);
}

TEST(GigaamBatch, EqualLengthsEncodeAsTheyDoAlone) {
  Tiny t;
  t.layers = 2;
  gigaam_test::Loaded l(gigaam_test::write_model(t));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const std::vector<std::vector<float>> pcm{gigaam_test::audio(6400, 3), gigaam_test::audio(6400, 4)};
  ASSERT_EQ(batch(l, pcm), TRANSCRIBE_OK);
  const std::vector<float> together = l.s().encoded_host;
  const auto snapshots = l.s().batch_results;
  ASSERT_EQ(snapshots.size(), 2u);
  const size_t slice = together.size() / 2;
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(l.run(pcm[i]), TRANSCRIBE_OK);
    ASSERT_EQ(l.s().encoded_host.size(), slice);
    for (size_t k = 0; k < slice; ++k) EXPECT_NEAR(together[i * slice + k], l.s().encoded_host[k], 1e-4) << i << " " << k;
    EXPECT_EQ(snapshots[i].text, l.text());
    EXPECT_EQ(snapshots[i].status, TRANSCRIBE_OK);
    EXPECT_EQ(snapshots[i].tokens.size(), static_cast<size_t>(transcribe_n_tokens(l.session)));
  }
}

TEST(GigaamBatch, MixedLengthsGiveTheSingleRunsTexts) {
  for (bool ctc : {false, true}) {
    SCOPED_TRACE(ctc);
    Tiny t;
    t.ctc = ctc;
    gigaam_test::Loaded l(gigaam_test::write_steered(t));
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    const std::vector<std::vector<float>> pcm{gigaam_test::tones(25, {Tone{0, 2, 5}, Tone{1, 7, 10}, Tone{3, 20, 24}}),
                                              gigaam_test::tones(12, {Tone{2, 1, 4}, Tone{1, 6, 9}})};
    for (bool direct : {true, false}) {
      l.s().force_no_direct_pw = !direct;
      ASSERT_EQ(batch(l, pcm), TRANSCRIBE_OK);
      const auto snapshots = l.s().batch_results;
      ASSERT_EQ(snapshots.size(), 2u);
      EXPECT_EQ(snapshots[0].text, "a b d");
      EXPECT_EQ(snapshots[1].text, "c b");
      ASSERT_EQ(snapshots[1].tokens.size(), 2u);
      EXPECT_EQ(snapshots[1].tokens[1].t0_ms, 240);
      for (size_t i = 0; i < 2; ++i) {
        ASSERT_EQ(l.run(pcm[i]), TRANSCRIBE_OK);
        EXPECT_EQ(snapshots[i].text, l.text());
      }
    }
  }
}

TEST(GigaamBatch, AMissingUtteranceRunsTheBatchOneByOne) {
  Tiny t;
  gigaam_test::Loaded l(gigaam_test::write_steered(t));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const std::vector<std::vector<float>> pcm{gigaam_test::tones(8, {Tone{0, 1, 3}}), gigaam_test::tones(8, {}),
                                            gigaam_test::tones(8, {Tone{1, 2, 4}})};
  ASSERT_EQ(batch(l, pcm, /*null_second=*/true), TRANSCRIBE_OK);
  const auto& r = l.s().batch_results;
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].status, TRANSCRIBE_OK);
  EXPECT_EQ(r[0].text, "a");
  EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_FALSE(r[1].valid);
  EXPECT_EQ(r[2].text, "b");
  EXPECT_EQ(run_batch(l.session, nullptr, nullptr, 0, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST(GigaamBatch, AbortAtTheThirdUtteranceKeepsTwoSnapshots) {
  gigaam_test::Loaded l(gigaam_test::write_model(Tiny{}));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  testutil::AbortAfter abort{.stop_at = 3};
  transcribe_set_abort_callback(l.session, &testutil::AbortAfter::cb, &abort);
  const std::vector<std::vector<float>> pcm(4, gigaam_test::audio(3200));
  EXPECT_EQ(batch(l, pcm), TRANSCRIBE_ERR_ABORTED);
  EXPECT_EQ(l.s().batch_results.size(), 2u);
  EXPECT_TRUE(l.s().aborted);
}

}  // namespace
}  // namespace transcribe::gigaam
