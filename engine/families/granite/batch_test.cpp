#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/log_capture_for_tests.h"
#include "engine/families/granite/granite_testutil.h"
#include "engine/families/granite/run.h"
#include "tests/testkit/testkit.h"

namespace transcribe::granite {
namespace {

using granite_test::audio;
using granite_test::Loaded;
using granite_test::TinyModel;

class GraniteBatch : public testutil::ModelFileTest {};

TEST_F(GraniteBatch, BatchedAndSerialPathsMatchTheSingleRuns) {
  // Random weights: the answers run to the generation cap, so every step is compared.
  Loaded l(TinyModel{}.write(dir_ / "random.gguf"), 0, 1);
  ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
  const std::vector<std::vector<float>> clips = {audio(16000, 1), audio(9000, 2), audio(24000, 3)};
  const auto want = l.run_each(clips);
  ASSERT_FALSE(want[0].text.empty());
  for (bool flash : {true, false}) {
    SCOPED_TRACE(flash ? "flash" : "no flash");
    l.s().dec_flash = flash;  // without flash attention the slot runs the clips one by one
    ASSERT_EQ(l.run_batch(clips), TRANSCRIBE_OK) << log_.all();
    ASSERT_NO_FATAL_FAILURE(testutil::expect_single_runs(l.s().batch_results, want));
    for (size_t i = 0; i < clips.size(); ++i) {
      const auto& got = l.s().batch_results[i];
      EXPECT_TRUE(got.valid);
      ASSERT_EQ(got.segments.size(), 1u);
      EXPECT_EQ(got.segments[0].t1_ms, static_cast<int64_t>(clips[i].size()) / 16);
    }
  }
  // The same shape again reuses the batched cache.
  l.s().dec_flash = true;
  ggml_tensor* k = l.s().kv_batched.k;
  ASSERT_EQ(l.run_batch(clips), TRANSCRIBE_OK);
  EXPECT_EQ(l.s().kv_batched.k, k);
  EXPECT_EQ(l.s().kv_batched_n_seq, 3);
  EXPECT_EQ(l.s().kv_batched_n_ctx, 1024);
}

TEST_F(GraniteBatch, FailedAndTooLongClipsGetTheirOwnStatus) {
  TinyModel m;
  m.steer(granite_test::hello_world_edges());
  m.num("stt.capability.word_timestamps", GGUF_TYPE_BOOL, 1);
  const std::string path = m.write(dir_ / "steered.gguf");
  const std::vector<std::vector<float>> clips = {audio(16000, 1), audio(16000, 2), audio(9000, 3)};
  {
    Loaded l(path);
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    // A missing clip of some length is refused alone.
    const std::vector<const float*> ptrs = {clips[0].data(), nullptr, clips[2].data()};
    const std::vector<int> lengths = {16000, 16000, 9000};
    ASSERT_EQ(arch.run_batch(l.session, ptrs.data(), lengths.data(), 3, nullptr), TRANSCRIBE_OK) << log_.all();
    ASSERT_EQ(l.s().batch_results.size(), 3u);
    EXPECT_EQ(l.s().batch_results[0].text, "hello world");
    EXPECT_EQ(l.s().batch_results[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_FALSE(l.s().batch_results[1].valid);
    EXPECT_EQ(l.s().batch_results[2].text, "hello world");
    EXPECT_EQ(l.s().batch_results[2].status, TRANSCRIBE_OK);
  }
  Loaded small(path, 200);
  ASSERT_EQ(small.run_batch(clips), TRANSCRIBE_OK);
  ASSERT_EQ(small.s().batch_results.size(), 3u);
  for (const auto& r : small.s().batch_results) EXPECT_EQ(r.status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, "granite run_batch: utterance 0 input too long — "));
  // An abort request stops the slot before the next clip.
  Loaded a(path);
  transcribe_set_abort_callback(a.session, [](void*) { return true; }, nullptr);
  EXPECT_EQ(a.run_batch(clips), TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(a.s().aborted);
}

}  // namespace
}  // namespace transcribe::granite
