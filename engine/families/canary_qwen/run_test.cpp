#include "engine/families/canary_qwen/run.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/core/log_capture_for_tests.h"
#include "engine/families/canary_qwen/canary_qwen_testutil.h"
#include "engine/families/canary_qwen/graphs.h"

namespace {

using namespace transcribe::canary_qwen_test;
using transcribe::testing::LogCapture;
namespace cq = transcribe::canary_qwen;

class CanaryQwenRun : public transcribe::testutil::SteeredModelTest<TinyModel, &steer_hello_world> {};

TEST_F(CanaryQwenRun, SteeredModelRepliesWithItsTextAsOneSegment) {
  Loaded l(steered());
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  for (size_t n : {size_t{16000}, size_t{4000}}) {  // a second run reuses the cache and scheduler
    SCOPED_TRACE(n);
    ASSERT_EQ(l.run(audio(n)), TRANSCRIBE_OK);
    EXPECT_EQ(l.text(), "hello world");
    EXPECT_FALSE(l.s().truncated);
    ASSERT_EQ(l.s().segments.size(), 1u);
    EXPECT_EQ(l.s().segments[0].t0_ms, 0);
    EXPECT_EQ(l.s().segments[0].t1_ms, static_cast<int64_t>(n) / 16);
    EXPECT_EQ(l.s().kv.n_ctx, 2048);
  }
}

TEST_F(CanaryQwenRun, EndOfSequenceFirstGivesAnEmptyReply) {
  testkit::TempDir dir;
  TinyModel tm;
  tm.steer({{vocab().id("\n"), vocab().eos}});
  Loaded l(tm.write(dir / "m.gguf"));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  ASSERT_EQ(l.run(audio(8000)), TRANSCRIBE_OK);
  EXPECT_EQ(l.text(), "");
  EXPECT_TRUE(l.s().valid);
}

// A chain through every byte but the line feed: 255 tokens, then `last`.
std::vector<std::pair<int32_t, int32_t>> byte_chain(int32_t last) {
  std::vector<std::pair<int32_t, int32_t>> edges;
  int32_t from = vocab().id("\n");
  for (int32_t b = 0; b < 256; ++b) {
    if (b == '\n') continue;
    edges.emplace_back(from, b);
    from = b;
  }
  edges.emplace_back(from, last);
  return edges;
}

TEST_F(CanaryQwenRun, TheReplyBudgetIs256TokensWithEndOfSequence) {
  const Tiny wide{.hidden = 264, .heads = 4, .kv_heads = 2, .intermediate = 256};
  struct Case {
    const char* what;
    int32_t last;
    transcribe_status want;
    size_t text_bytes;
  };
  const Case cases[] = {
      {"255 tokens, then end-of-sequence", vocab().eos, TRANSCRIBE_OK, 255},
      {"256 tokens without end-of-sequence", vocab().id("\n"), TRANSCRIBE_ERR_OUTPUT_TRUNCATED, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TempDir dir;
    TinyModel tm(wide);
    tm.steer(byte_chain(c.last));
    Loaded l(tm.write(dir / "m.gguf"));
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    LogCapture log;
    EXPECT_EQ(l.run(audio(4000)), c.want);
    EXPECT_EQ(l.s().text.size(), c.text_bytes);
    EXPECT_EQ(l.s().text.substr(0, 3), std::string("\x00\x01\x02", 3));
    EXPECT_TRUE(l.s().valid);
    const bool cut = c.want == TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
    EXPECT_EQ(l.s().truncated, cut);
    EXPECT_EQ(log.contains(TRANSCRIBE_LOG_WARN, "canary_qwen run: output truncated at 256 tokens"), cut) << log.all();
  }
}

TEST_F(CanaryQwenRun, PromptPlusBudgetMustFitTheContext) {
  const std::string path = steered();
  const std::vector<float> pcm = audio(16000);
  int32_t t_prompt = 0;
  {
    Loaded l(path);
    ASSERT_EQ(l.run(pcm), TRANSCRIBE_OK);
    t_prompt = static_cast<int32_t>(l.m().prompt_prefix.size() + l.m().prompt_suffix.size() +
                                    l.s().audio_emb.size() / 16);
  }
  {
    Loaded l(path, t_prompt + 256);
    ASSERT_EQ(l.run(pcm), TRANSCRIBE_OK);
    EXPECT_EQ(l.text(), "hello world");
  }
  Loaded l(path, t_prompt + 255);
  LogCapture log;
  EXPECT_EQ(l.run(pcm), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "canary_qwen run: input too long — ")) << log.all();
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "within the " + std::to_string(t_prompt + 255) +
                                                     "-token context (need " + std::to_string(t_prompt + 256) + ")"))
      << log.all();
  EXPECT_EQ(l.text(), "");
  EXPECT_FALSE(l.s().valid);
}

TEST_F(CanaryQwenRun, LongPromptsGrowTheCacheToThePowerOfTwoAndKeepIt) {
  Loaded l(steered());
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  // 1800 audio frames: need 1800 + prompt + 256 > 2048.
  ASSERT_EQ(l.run(audio(1800 * 8 * 160)), TRANSCRIBE_OK);
  EXPECT_EQ(l.text(), "hello world");
  EXPECT_EQ(l.s().kv.n_ctx, 4096);
  ASSERT_EQ(l.run(audio(8000)), TRANSCRIBE_OK);
  EXPECT_EQ(l.s().kv.n_ctx, 4096);
}

TEST_F(CanaryQwenRun, AbortIsPolledOnlyBeforeTheRunStarts) {
  Loaded l(steered());
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  int polls = 0;
  transcribe_set_abort_callback(
      l.session, [](void* p) { return ++*static_cast<int*>(p) == 1; }, &polls);
  EXPECT_EQ(l.run(audio(8000)), TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(l.s().aborted);
  EXPECT_EQ(l.run(audio(8000)), TRANSCRIBE_OK);
  EXPECT_EQ(polls, 2);
  EXPECT_EQ(l.text(), "hello world");
}

TEST(CanaryQwenGraphs, BuildersRefuseWhatTheyCannotBuild) {
  testkit::TempDir dir;
  Loaded l(TinyModel().write(dir / "m.gguf"));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const cq::CanaryQwenModel& m = l.m();
  ASSERT_EQ(cq::reset_ctx(l.s(), 16), TRANSCRIBE_OK);
  ggml_context* ctx = l.s().compute_ctx;
  LogCapture log;
  EXPECT_EQ(cq::build_encoder_graph(ctx, m.weights, m.hparams, 0, 42, false, "CPU").graph, nullptr);
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "canary_qwen encoder: invalid arg")) << log.all();
  cq::CanaryQwenHParams eighty = m.hparams;
  eighty.fe_num_mels = 80;
  EXPECT_EQ(cq::build_encoder_graph(ctx, m.weights, eighty, 10, 42, false, "CPU").graph, nullptr);
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR,
                           "canary_qwen encoder: unsupported geometry subsampling_factor=8 num_mels=80"));
  EXPECT_EQ(cq::build_prefill_graph(ctx, m.weights, m.hparams, l.s().kv, 10, 3, 2, 4, true, true).graph, nullptr);
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR,
                           "canary_qwen decoder: prefix_len(2) + T_audio(3) + suffix_len(4) != T_prompt(10)"));
  EXPECT_EQ(cq::build_prefill_graph(ctx, m.weights, m.hparams, l.s().kv, 2049, 0, 2049, 0, true, true).graph,
            nullptr);
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "canary_qwen decoder: T_prompt=2049 exceeds kv_cache.n_ctx=2048"));
  // An empty suffix puts the audio last.
  EXPECT_NE(cq::build_prefill_graph(ctx, m.weights, m.hparams, l.s().kv, 7, 3, 4, 0, true, true).graph, nullptr);
  EXPECT_NE(cq::build_step_graph(ctx, m.weights, m.hparams, l.s().kv, 2048, true).graph, nullptr);
  EXPECT_EQ(cq::build_step_graph(ctx, m.weights, m.hparams, l.s().kv, 2049, true).graph, nullptr);
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "canary_qwen step: max_n_kv=2049 exceeds kv_cache.n_ctx=2048"));
}

TEST(CanaryQwenGraphs, RelativePositionTableRunsFromTheLatestToTheEarliest) {
  std::vector<float> table, inv;
  cq::build_relpos_emb_host(table, inv, 4, 1);
  EXPECT_EQ(table, (std::vector<float>{0.0f, 1.0f, 0.0f, 1.0f}));
  cq::build_relpos_emb_host(table, inv, 4, 2);
  ASSERT_EQ(table.size(), 12u);
  EXPECT_FLOAT_EQ(table[0], std::sin(1.0f));   // row 0: position +1
  EXPECT_FLOAT_EQ(table[2], std::sin(0.01f));  // second frequency 10000^(-2/4)
  EXPECT_FLOAT_EQ(table[8], std::sin(-1.0f));  // row 2: position -1
}

}  // namespace
