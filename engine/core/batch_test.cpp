#include "engine/core/batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace transcribe {
namespace {

TEST(ParallelForAll, VisitsEveryIndexOnceAndReportsFailures) {
  std::atomic<int> calls{0};
  EXPECT_TRUE(parallel_for_all(0, 4, [&](int) { return ++calls, true; }));
  EXPECT_TRUE(parallel_for_all(-3, 4, [&](int) { return ++calls, true; }));
  EXPECT_EQ(calls.load(), 0);

  for (int threads : {1, 3, 0, 64}) {
    std::mutex mu;
    std::multiset<int> seen;
    std::set<std::thread::id> workers;
    EXPECT_TRUE(parallel_for_all(10, threads, [&](int i) {
      std::lock_guard lock(mu);
      seen.insert(i);
      workers.insert(std::this_thread::get_id());
      return true;
    }));
    std::multiset<int> want;
    for (int i = 0; i < 10; ++i) want.insert(i);
    EXPECT_EQ(seen, want) << threads << " threads";
    if (threads == 1) EXPECT_EQ(workers, std::set<std::thread::id>{std::this_thread::get_id()});
    EXPECT_LE(workers.size(), 10u);
  }
  // One failing index fails the whole, but every index still runs.
  calls = 0;
  EXPECT_FALSE(parallel_for_all(7, 3, [&](int i) { return ++calls, i != 4; }));
  EXPECT_EQ(calls.load(), 7);
}

TEST(BatchPadding, PacksChannelMajorRowsAndZeroFills) {
  // Two utterances, 2 channels; 3 and 1 frames, padded to 4 frames.
  const std::vector<std::vector<float>> feats = {{1, 2, 3, 4, 5, 6}, {7, 8}};
  const std::vector<int> frames = {3, 1};
  std::vector<float> out = {42};
  pack_pad_channel_major(out, feats, frames, 2, 4);
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 0, 4, 5, 6, 0, 7, 0, 0, 0, 8, 0, 0, 0}));

  // A frame count beyond the padded length, or beyond the utterance's own data, never
  // reads or writes out of bounds.
  const std::vector<std::vector<float>> bad = {{1, 2, 3, 4, 5, 6}, {9}};
  pack_pad_channel_major(out, bad, std::vector<int>{3, 5}, 2, 2);
  EXPECT_EQ(out, (std::vector<float>{1, 2, 4, 5, 0, 0, 0, 0}));
}

TEST(BatchPadding, MasksMarkValidFrames) {
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_init_params ip{4 * ggml_tensor_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  ggml_tensor* keypad = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2);
  ggml_tensor* valid = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2);
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  const std::vector<int> frames = {2, 3};
  fill_keypad_mask(keypad, frames, 3, 2);
  fill_valid_frame_mask(valid, frames, 3, 2);
  fill_keypad_mask(nullptr, frames, 3, 2);  // ignored
  std::vector<float> k(6), v(6);
  ggml_backend_tensor_get(keypad, k.data(), 0, sizeof(float) * 6);
  ggml_backend_tensor_get(valid, v.data(), 0, sizeof(float) * 6);
  EXPECT_EQ(v, (std::vector<float>{1, 1, 0, 1, 1, 1}));
  EXPECT_EQ(k[0], 0.0f);
  EXPECT_EQ(k[1], 0.0f);
  EXPECT_TRUE(std::isinf(k[2]) && k[2] < 0);
  EXPECT_EQ(k[5], 0.0f);
  ggml_backend_buffer_free(buf);
  ggml_free(ctx);
  ggml_backend_free(cpu);
}

}  // namespace
}  // namespace transcribe
