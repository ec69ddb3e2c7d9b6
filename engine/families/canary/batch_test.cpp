#include "engine/families/canary/batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/log_capture_for_tests.h"
#include "engine/core/registry.h"
#include "engine/families/canary/canary_testutil.h"

namespace {

using namespace transcribe::canary_test;
using transcribe::testing::LogCapture;
namespace canary = transcribe::canary;

transcribe_status run_batch(Loaded& l, const std::vector<std::vector<float>>& clips,
                            const transcribe_run_params* p = nullptr) {
  return transcribe::testutil::run_arch_batch(canary::arch, l.session, clips, p);
}

TEST(CanaryBatch, EachUtteranceGetsTheTextOfItsSingleRun) {
  // Seeded weights, so each text depends on its own audio through cross-attention.
  const std::string path = TinyModel(Tiny{.dec_layers = 2}).write(scratch_path());
  const std::vector<std::vector<float>> clips = {audio(12000, 3), {}, audio(7000, 5)};
  transcribe_run_params p = run_params();
  p.keep_special_tokens = 1;

  std::vector<std::string> single;
  {
    Loaded l(path, 0, 1);
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    for (const auto& c : clips) {
      if (c.empty()) continue;
      l.run(c, &p);
      single.push_back(l.text());
    }
  }
  ASSERT_NE(single[0], single[1]);
  for (bool gpu : {false, true}) {
    SCOPED_TRACE(gpu ? "lockstep batch" : "one run after another");
    Loaded l(path, 0, 1);
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    l.s().gpu_paths = gpu;
    ASSERT_EQ(run_batch(l, clips, &p), TRANSCRIBE_OK);
    const auto& r = l.s().batch_results;
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_FALSE(r[1].valid);
    EXPECT_EQ(r[0].text, single[0]);
    EXPECT_EQ(r[2].text, single[1]);
    EXPECT_TRUE(r[0].valid);
    EXPECT_EQ(r[0].segments.size(), 1u);
  }
}

TEST(CanaryBatch, SteeredUtterancesEndAtTheirOwnEndOfStream) {
  const Tiny t;
  TinyModel m(t);
  steer(m, t, {{kPnc, kHello}, {kHello, kWorld}, {kWorld, kBang}, {kBang, kEot}});
  Loaded l(m.write(scratch_path()));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  l.s().gpu_paths = true;
  ASSERT_EQ(run_batch(l, {audio(9000), audio(4000, 7)}), TRANSCRIBE_OK);
  ASSERT_EQ(l.s().batch_results.size(), 2u);
  for (const auto& r : l.s().batch_results) {
    EXPECT_EQ(r.status, TRANSCRIBE_OK);
    EXPECT_EQ(r.text, "Hello world!");
  }
}

TEST(CanaryBatch, UtterancesTooLongAreRecordedAndTheCallSucceeds) {
  Loaded l(TinyModel(Tiny{.pos_emb_max_len = 2}).write(scratch_path()));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  for (bool gpu : {false, true}) {
    SCOPED_TRACE(gpu ? "lockstep batch" : "one run after another");
    l.s().gpu_paths = gpu;
    l.s().batch_results.clear();
    LogCapture log;
    ASSERT_EQ(run_batch(l, {audio(8000), audio(9000), audio(10000)}), TRANSCRIBE_OK);
    ASSERT_EQ(l.s().batch_results.size(), 3u);
    for (const auto& r : l.s().batch_results) EXPECT_EQ(r.status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "encoder frames exceed the 2 the model supports")) << log.all();
  }
}

TEST(CanaryBatch, AbortBeforeTheEncodersEndsTheCall) {
  Loaded l(TinyModel().write(scratch_path()));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  l.s().gpu_paths = true;
  transcribe_set_abort_callback(l.session, [](void*) { return true; }, nullptr);
  EXPECT_EQ(run_batch(l, {audio(8000), audio(8000)}), TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(l.s().aborted);
}

TEST(CanaryBatch, CacheSizesAndCrossMask) {
  EXPECT_EQ(canary::batch_kv_capacity(5, 0, 1024), 1024);
  EXPECT_EQ(canary::batch_kv_capacity(5, 0, 4096), 1024);
  EXPECT_EQ(canary::batch_kv_capacity(600, 0, 4096), 2048);
  EXPECT_EQ(canary::batch_kv_capacity(5, 100, 4096), 100);
  EXPECT_EQ(canary::batch_kv_capacity(5, 0, 0), 1024);
  EXPECT_EQ(canary::batch_kv_step(1024), 64);
  EXPECT_EQ(canary::batch_kv_step(20), 16);
  EXPECT_EQ(canary::batch_kv_step(1), 1);

  const auto mask = canary::cross_mask_rows({3, 0, 1}, {1, 0, 1}, 4);
  const float open = 0.0f, shut = -INFINITY;
  const std::vector<float> want = {open, open, open, shut, open, shut, shut, shut, open, shut, shut, shut};
  ASSERT_EQ(mask.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(ggml_fp16_to_fp32(mask[i]), want[i]) << i;
}

}  // namespace
