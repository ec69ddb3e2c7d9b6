#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/core/dump_testutil.h"
#include "engine/core/log_capture_for_tests.h"
#include "engine/families/canary_qwen/canary_qwen_testutil.h"

namespace {

using namespace transcribe::canary_qwen_test;
using transcribe::testing::LogCapture;

class CanaryQwenBatch : public transcribe::testutil::SteeredModelTest<TinyModel, &steer_hello_world> {};

// Seeded weights, F32 keys and values: each reply depends on its own audio.
TEST_F(CanaryQwenBatch, EachUtteranceGetsTheTextOfItsSingleRun) {
  testkit::TempDir dir;
  const std::string path = TinyModel(Tiny{.linear_type = GGML_TYPE_F32}).write(dir / "m.gguf");
  const std::vector<std::vector<float>> clips = {audio(12000, 3), {}, audio(7000, 5)};
  std::vector<transcribe::testutil::SingleRun> single;
  {
    Loaded l(path, 0, 1);
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    single = l.run_each(clips);
  }
  ASSERT_NE(single[0].text, single[2].text);
  Loaded l(path, 0, 1);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  l.s().dec_flash = true;  // the batched path, whatever the environment says
  ASSERT_EQ(l.run_batch(clips), TRANSCRIBE_OK);
  const auto& r = l.s().batch_results;
  ASSERT_NO_FATAL_FAILURE(transcribe::testutil::expect_single_runs(r, single));
  EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_FALSE(r[1].valid);
  ASSERT_EQ(r[2].segments.size(), 1u);
  EXPECT_EQ(r[2].segments[0].t1_ms, 7000 / 16);
  EXPECT_EQ(l.s().kv_batched_n_seq, 3);
  EXPECT_EQ(l.s().kv_batched_n_ctx, 1024);
}

TEST_F(CanaryQwenBatch, OneUtteranceIsASingleRun) {
  Loaded l(steered());
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  ASSERT_EQ(l.run_batch({audio(8000)}), TRANSCRIBE_OK);
  ASSERT_EQ(l.s().batch_results.size(), 1u);
  EXPECT_EQ(l.s().batch_results[0].status, TRANSCRIBE_OK);
  EXPECT_EQ(l.s().batch_results[0].text, "hello world");
  EXPECT_EQ(l.s().kv_batched.k, nullptr);  // the batched cache was never needed
}

TEST_F(CanaryQwenBatch, UtterancesTooLongForTheContextAreEachRefused) {
  Loaded l(steered(), 270);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  l.s().dec_flash = true;
  LogCapture log;
  ASSERT_EQ(l.run_batch({audio(16000), audio(12000)}), TRANSCRIBE_OK);
  ASSERT_EQ(l.s().batch_results.size(), 2u);
  for (const auto& r : l.s().batch_results) EXPECT_EQ(r.status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "canary_qwen run_batch: utterance 1 input too long")) << log.all();
}

TEST_F(CanaryQwenBatch, SteeredRepliesComeBackInOrderWithTheirStatus) {
  Loaded l(steered());
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  ASSERT_EQ(l.run_batch({audio(9000), {}, audio(3000), audio(20000)}), TRANSCRIBE_OK);
  const auto& r = l.s().batch_results;
  ASSERT_EQ(r.size(), 4u);
  for (size_t i : {size_t{0}, size_t{2}, size_t{3}}) {
    EXPECT_EQ(r[i].status, TRANSCRIBE_OK) << i;
    EXPECT_EQ(r[i].text, "hello world") << i;
  }
  EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

// With dumps on, a batch that is the process's first call runs its utterances one after
// another like any later one: the path is chosen after the dump settings are read, since
// the batched path dumps nothing.
TEST_F(CanaryQwenBatch, WithDumpsOnEvenTheFirstCallRunsOneByOne) {
  if (const char* model = std::getenv("CANARY_QWEN_BATCH_DUMP_CHILD")) {
    Loaded l(model);
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    l.s().dec_flash = true;
    ASSERT_EQ(l.run_batch({audio(8000), audio(9000, 4)}), TRANSCRIBE_OK);
    ASSERT_EQ(l.s().batch_results.size(), 2u);
    EXPECT_EQ(l.s().kv_batched.k, nullptr);
    return;
  }
  const std::filesystem::path dumps = dir_ / "dumps";
  std::filesystem::create_directories(dumps);
  const auto r = transcribe::testutil::rerun_with_dumps(dumps, "CANARY_QWEN_BATCH_DUMP_CHILD", steered().string());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  EXPECT_TRUE(std::filesystem::exists(dumps / "enc.mel.in.f32"));
}

}  // namespace
