#include "engine/core/batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/engine.h"
#include "engine/core/log_capture_for_tests.h"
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
    if (threads == 1) {
      EXPECT_EQ(workers, std::set<std::thread::id>{std::this_thread::get_id()});
    }
    // Never more threads than indices or than asked for (0: the hardware's count).
    const unsigned asked = threads > 0 ? static_cast<unsigned>(threads)
                                       : std::max(1u, std::thread::hardware_concurrency());
    EXPECT_LE(workers.size(), std::min(10u, asked)) << threads << " threads";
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

// ---- per-utterance decoding of a batch ----

// Abort callback that answers true once polled more than polls_left times.
struct AbortAfter {
  int polls_left;
  static bool poll(void* self) { return --static_cast<AbortAfter*>(self)->polls_left < 0; }
};

// Makes the session's abort callback answer true from its poll-th poll on (1-based).
void abort_at_poll(transcribe_session& session, AbortAfter& abort, int poll) {
  abort.polls_left = poll - 1;
  session.abort_callback = &AbortAfter::poll;
  session.abort_user_data = &abort;
}

TEST(DecodeBatchSlices, SnapshotsEachUtteranceWithSharedTimes) {
  transcribe_session session(nullptr);
  session.batch_results.resize(1);  // earlier snapshots are kept; the list is only appended to
  session.batch_results[0].text = "earlier";
  session.text = "stale";
  session.valid = true;
  const std::vector<float> data = {1, 2, 3, 4, 5, 6, 7};
  std::vector<const float*> slices;
  const transcribe_status st = decode_batch_slices(
      &session, 3, data.data(), 2, /*encode_us_total=*/2000, /*features_us_total=*/1000,
      [&](int i, const float* slice) -> transcribe_status {
        // Each utterance starts from an empty result store.
        EXPECT_TRUE(session.text.empty() && !session.valid && session.tokens.empty()) << i;
        slices.push_back(slice);
        session.text = std::to_string(static_cast<int>(slice[0])) + "," +
                       std::to_string(static_cast<int>(slice[1]));
        session.tokens.emplace_back().id = i;
        session.valid = i != 1;
        session.decode_us = 100 * (i + 1);
        return i == 1 ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
      });
  EXPECT_EQ(st, TRANSCRIBE_OK);  // one utterance's failure does not fail the batch
  EXPECT_EQ(slices, (std::vector<const float*>{data.data(), data.data() + 2, data.data() + 4}));
  ASSERT_EQ(session.batch_results.size(), 4u);
  EXPECT_EQ(session.batch_results[0].text, "earlier");
  const std::vector<std::string> texts = {"1,2", "3,4", "5,6"};
  for (int i = 0; i < 3; ++i) {
    const auto& r = session.batch_results[static_cast<size_t>(i) + 1];
    EXPECT_EQ(r.text, texts[i]);
    EXPECT_EQ(r.status, i == 1 ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK);
    EXPECT_EQ(r.valid, i != 1);
    ASSERT_EQ(r.tokens.size(), 1u);
    EXPECT_EQ(r.tokens[0].id, i);
    EXPECT_EQ(r.features_us, 333);  // integer share of the batch totals
    EXPECT_EQ(r.encode_us, 666);
    EXPECT_EQ(r.decode_us, 100 * (i + 1));  // the decoder's own time stays
  }

  // Nothing to decode; a missing session or decoder is refused.
  EXPECT_EQ(decode_batch_slices(&session, 0, data.data(), 2, 10, 10, [](int, const float*) {
              ADD_FAILURE();
              return TRANSCRIBE_OK;
            }),
            TRANSCRIBE_OK);
  EXPECT_EQ(session.batch_results.size(), 4u);
  EXPECT_EQ(decode_batch_slices(nullptr, 1, data.data(), 2, 0, 0,
                                [](int, const float*) { return TRANSCRIBE_OK; }),
            TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST(PushReplyResult, OneSegmentSharedTimesAndTruncation) {
  struct Case {
    const char* name;
    int64_t samples;
    int32_t rate;
    bool cut;
    int64_t want_t1_ms;
    transcribe_status want_status;
  };
  const Case cases[] = {
      {"whole reply", 24000, 16000, false, 1500, TRANSCRIBE_OK},
      {"cut at the budget", 8000, 16000, true, 500, TRANSCRIBE_ERR_OUTPUT_TRUNCATED},
      {"no usable rate", 8000, 0, false, 0, TRANSCRIBE_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transcribe_session session(nullptr);
    push_reply_result(session, "hello there", c.samples, c.rate, c.cut, BatchTimes{900, 600, 300, 3});
    ASSERT_EQ(session.batch_results.size(), 1u);
    const auto& r = session.batch_results[0];
    EXPECT_EQ(r.status, c.want_status);
    EXPECT_EQ(session.truncated, c.cut);
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(r.text, "hello there");
    EXPECT_EQ(r.timestamp_kind, 0);
    ASSERT_EQ(r.segments.size(), 1u);
    EXPECT_EQ(r.segments[0].text, "hello there");
    EXPECT_EQ(r.segments[0].t0_ms, 0);
    EXPECT_EQ(r.segments[0].t1_ms, c.want_t1_ms);
    EXPECT_EQ(r.features_us, 300);
    EXPECT_EQ(r.encode_us, 200);
    EXPECT_EQ(r.decode_us, 100);
  }

  // A snapshot of an utterance that was not transcribed holds its status only.
  const auto skipped = status_result(TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_EQ(skipped.status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_FALSE(skipped.valid);
  EXPECT_TRUE(skipped.text.empty() && skipped.segments.empty());
}

TEST(DecodeBatchSlices, AbortKeepsTheSnapshotsTakenSoFar) {
  transcribe_session session(nullptr);
  AbortAfter abort{0};
  abort_at_poll(session, abort, 2);
  const std::vector<float> data(6);
  int calls = 0;
  EXPECT_EQ(decode_batch_slices(&session, 3, data.data(), 2, 0, 0,
                                [&](int, const float*) { return ++calls, TRANSCRIBE_OK; }),
            TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(session.aborted);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(session.batch_results.size(), 1u);
}

// ---- lockstep greedy loops ----

// What one step of the scripted graph was fed. Mask rows read "1" for a visible key and
// "0" for a hidden one, one string per sequence.
struct StepSeen {
  std::vector<int32_t> tokens;
  std::vector<int32_t> positions;
  std::vector<int64_t> rows;
  std::vector<std::string> mask;
};

// A CPU scheduler and a stand-in for a family's batched step graph: the graph has the
// real input and output tensors, and its one node is a custom op that records what was
// uploaded and answers each sequence's next token from a script.
class ScriptedStep {
 public:
  // (step index, sequence) → the token the "model" chooses.
  std::function<int32_t(int step, int seq)> script = [](int, int) { return 0; };
  // Applied to every built step graph, to hand the loop a broken one.
  std::function<void(EncDecStepIO&)> tamper;
  std::vector<StepSeen> seen;
  std::vector<int> builds;  // key length of every build
  size_t refuse_from_build = 0;  // 1-based build from which every build fails; 0 never
  bool refuse_prepare = false;
  int prepares = 0;
  // Query rows of the mask; more than one pads each sequence's row, a layout the loops
  // cannot fill and must refuse.
  int mask_queries = 1;

  ScriptedStep() {
    cpu_ = ggml_backend_cpu_init();
    sched_ = ggml_backend_sched_new(&cpu_, nullptr, 1, GGML_DEFAULT_GRAPH_SIZE, false, false);
  }
  ~ScriptedStep() {
    ggml_backend_sched_free(sched_);
    if (ctx_ != nullptr) ggml_free(ctx_);
    ggml_backend_free(cpu_);
  }
  ScriptedStep(const ScriptedStep&) = delete;
  ScriptedStep& operator=(const ScriptedStep&) = delete;

  ggml_backend_sched_t sched() const { return sched_; }
  // The builder an encoder-decoder family would hand the loop, for n sequences.
  EncDecStepBuilder builder(int n) {
    return {[this] { return ++prepares, !refuse_prepare; },
            [this, n](int n_kv, EncDecStepIO& io) {
              // Every graph is built on what the family prepared.
              EXPECT_EQ(prepares, 1);
              return build(n, n_kv, io);
            }};
  }
  // Makes every later compute fail, as a backend error would.
  void fail_compute() {
    ggml_backend_cpu_set_abort_callback(cpu_, [](void*) { return true; }, nullptr);
  }

  bool build(int n, int n_kv, EncDecStepIO& io) {
    builds.push_back(n_kv);
    if (refuse_from_build != 0 && builds.size() >= refuse_from_build) return false;
    if (ctx_ != nullptr) ggml_free(ctx_);
    ggml_init_params ip{16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
    ctx_ = ggml_init(ip);
    io.token_ids = input(ggml_new_tensor_1d(ctx_, GGML_TYPE_I32, n));
    io.positions = input(ggml_new_tensor_1d(ctx_, GGML_TYPE_I32, n));
    io.kv_rows = input(ggml_new_tensor_2d(ctx_, GGML_TYPE_I64, 1, n));
    io.self_mask = input(ggml_new_tensor_4d(ctx_, GGML_TYPE_F16, n_kv, mask_queries, 1, n));
    ggml_tensor* args[] = {io.token_ids, io.positions, io.kv_rows, io.self_mask};
    io.argmax = ggml_custom_4d(ctx_, GGML_TYPE_I32, n, 1, 1, 1, args, 4, &ScriptedStep::step, 1, this);
    ggml_set_output(io.argmax);
    io.graph = ggml_new_graph(ctx_);
    ggml_build_forward_expand(io.graph, io.argmax);
    ggml_backend_sched_reset(sched_);
    if (!ggml_backend_sched_alloc_graph(sched_, io.graph)) return false;
    if (tamper) tamper(io);
    return true;
  }

 private:
  static ggml_tensor* input(ggml_tensor* t) {
    ggml_set_input(t);
    return t;
  }

  static void step(ggml_tensor* dst, int, int, void* self_ptr) {
    auto* self = static_cast<ScriptedStep*>(self_ptr);
    const int n = static_cast<int>(dst->ne[0]);
    const ggml_tensor* mask = dst->src[3];
    const int n_kv = static_cast<int>(mask->ne[0]);
    StepSeen s;
    for (int i = 0; i < n; ++i) {
      s.tokens.push_back(static_cast<const int32_t*>(dst->src[0]->data)[i]);
      s.positions.push_back(static_cast<const int32_t*>(dst->src[1]->data)[i]);
      s.rows.push_back(static_cast<const int64_t*>(dst->src[2]->data)[i]);
      std::string row;
      for (int k = 0; k < n_kv; ++k) {
        const float v = ggml_fp16_to_fp32(static_cast<const ggml_fp16_t*>(mask->data)[i * n_kv + k]);
        row += v == 0.0f ? '1' : (std::isinf(v) && v < 0 ? '0' : '?');
      }
      s.mask.push_back(row);
    }
    const int index = static_cast<int>(self->seen.size());
    self->seen.push_back(std::move(s));
    for (int i = 0; i < n; ++i) static_cast<int32_t*>(dst->data)[i] = self->script(index, i);
  }

  ggml_backend_t cpu_ = nullptr;
  ggml_backend_sched_t sched_ = nullptr;
  ggml_context* ctx_ = nullptr;
};

// "111" followed by zeros up to n_kv.
std::string open_rows(int open, int n_kv) {
  return std::string(static_cast<size_t>(open), '1') + std::string(static_cast<size_t>(n_kv - open), '0');
}

constexpr int32_t kEos = 2;

TEST(EncDecStepLoop, FeedsThePromptThenEachSequencesLastToken) {
  ScriptedStep model;
  // Sequence 0 answers 10, 11, then end-of-text; sequence 2 never ends; sequence 1 is
  // inactive (its answers must be ignored).
  model.script = [](int step, int seq) -> int32_t {
    if (seq == 0) return step == 1 ? 10 : step == 2 ? 11 : step == 3 ? kEos : 77;
    if (seq == 1) return 99;
    return 20 + step;
  };
  transcribe_session session(nullptr);
  const std::vector<int32_t> prompt = {50, 51};
  const std::vector<uint8_t> active = {1, 0, 1};
  std::vector<std::vector<int32_t>> out;
  int n_steps = -1;
  std::vector<bool> truncated;
  const transcribe_status st = run_batched_encdec_step_loop(
      &session, model.sched(), model.builder(3),
      prompt, /*initial_n_kv=*/8, /*max_new_tokens=*/5, /*kv_capacity=*/8, kEos, active, out,
      &n_steps, &truncated);
  ASSERT_EQ(st, TRANSCRIBE_OK);
  EXPECT_EQ(model.builds, std::vector<int>{8});
  // Two prompt steps, then five chosen tokens in all (the last prompt step chooses one).
  EXPECT_EQ(n_steps, 6);
  ASSERT_EQ(model.seen.size(), 6u);
  const std::vector<std::vector<int32_t>> fed = {
      {50, 50, 50}, {51, 51, 51}, {10, kEos, 21}, {11, kEos, 22}, {kEos, kEos, 23}, {kEos, kEos, 24}};
  for (int i = 0; i < 6; ++i) {
    const StepSeen& s = model.seen[static_cast<size_t>(i)];
    EXPECT_EQ(s.tokens, fed[static_cast<size_t>(i)]) << "step " << i;
    EXPECT_EQ(s.positions, std::vector<int32_t>(3, i)) << "step " << i;
    EXPECT_EQ(s.rows, std::vector<int64_t>(3, i)) << "step " << i;
    EXPECT_EQ(s.mask, std::vector<std::string>(3, open_rows(i + 1, 8))) << "step " << i;
  }
  // End-of-text is not part of the output.
  EXPECT_EQ(out, (std::vector<std::vector<int32_t>>{{10, 11}, {}, {21, 22, 23, 24, 25}}));
  EXPECT_EQ(truncated, (std::vector<bool>{false, false, true}));
}

TEST(EncDecStepLoop, GrowsTheStepGraphUpToTheCacheCapacity) {
  ScriptedStep model;
  model.script = [](int step, int seq) { return 10 * (seq + 1) + step; };  // never ends
  transcribe_session session(nullptr);
  const std::vector<int32_t> prompt = {5};
  const std::vector<uint8_t> active = {1, 1};
  std::vector<std::vector<int32_t>> out;
  int n_steps = 0;
  std::vector<bool> truncated;
  ASSERT_EQ(run_batched_encdec_step_loop(
                &session, model.sched(),
                model.builder(2), prompt, 2,
                /*max_new_tokens=*/100, /*kv_capacity=*/6, kEos, active, out, &n_steps, &truncated),
            TRANSCRIBE_OK);
  // Doubling is capped at the capacity, and the loop stops when every row is used.
  EXPECT_EQ(model.builds, (std::vector<int>{2, 4, 6}));
  EXPECT_EQ(n_steps, 6);
  ASSERT_EQ(model.seen.size(), 6u);
  const std::vector<int> n_kv_at = {2, 2, 4, 4, 6, 6};
  for (int i = 0; i < 6; ++i) {
    // Rebuilt masks keep the rows already written visible.
    EXPECT_EQ(model.seen[static_cast<size_t>(i)].mask,
              std::vector<std::string>(2, open_rows(i + 1, n_kv_at[static_cast<size_t>(i)])))
        << "step " << i;
  }
  EXPECT_EQ(out, (std::vector<std::vector<int32_t>>{{10, 11, 12, 13, 14, 15}, {20, 21, 22, 23, 24, 25}}));
  EXPECT_EQ(truncated, (std::vector<bool>{true, true}));
}

TEST(EncDecStepLoop, FailuresAndAbortEndTheLoop) {
  using Setup = std::function<void(ScriptedStep&, transcribe_session&, AbortAfter&)>;
  struct Case {
    const char* name;
    Setup setup;
    std::vector<int32_t> prompt;
    std::vector<uint8_t> active;
    transcribe_status want;
    size_t builds;          // step graphs asked for
    size_t steps_computed;  // steps the graph saw
    size_t tokens_taken;    // by the first sequence
    const char* message;    // error logged, or null
  };
  const Setup nothing = [](ScriptedStep&, transcribe_session&, AbortAfter&) {};
  const auto abort_from = [](int poll) -> Setup {
    return [poll](ScriptedStep&, transcribe_session& s, AbortAfter& a) { abort_at_poll(s, a, poll); };
  };
  constexpr const char* kOom =
      "batched decode: step graph allocation failed — out of memory. Lower "
      "transcribe_session_params.n_ctx or the batch size.";
  const std::vector<Case> cases = {
      {"preparation refused", [](ScriptedStep& m, transcribe_session&, AbortAfter&) { m.refuse_prepare = true; },
       {1}, {1, 1}, TRANSCRIBE_ERR_GGUF, 0, 0, 0, "batched decode: step resources could not be prepared"},
      {"first step graph refused", [](ScriptedStep& m, transcribe_session&, AbortAfter&) { m.refuse_from_build = 1; },
       {1}, {1, 1}, TRANSCRIBE_ERR_OUT_OF_MEMORY, 1, 0, 0, kOom},
      {"larger step graph refused", [](ScriptedStep& m, transcribe_session&, AbortAfter&) { m.refuse_from_build = 2; },
       {1}, {1, 1}, TRANSCRIBE_ERR_OUT_OF_MEMORY, 2, 2, 2, kOom},
      // The backend runs the graph and then reports the failure: nothing of that step is taken.
      {"compute fails", [](ScriptedStep& m, transcribe_session&, AbortAfter&) { m.fail_compute(); },
       {1}, {1, 1}, TRANSCRIBE_ERR_GGUF, 1, 1, 0, "batched decode: step compute failed"},
      {"aborted before the first step", abort_from(1), {1}, {1, 1}, TRANSCRIBE_ERR_ABORTED, 0, 0, 0,
       nullptr},
      {"aborted before the third step", abort_from(3), {1}, {1, 1}, TRANSCRIBE_ERR_ABORTED, 1, 2, 2,
       nullptr},
      {"step graph without an argmax",
       [](ScriptedStep& m, transcribe_session&, AbortAfter&) {
         m.tamper = [](EncDecStepIO& io) { io.argmax = nullptr; };
       },
       {1}, {1, 1}, TRANSCRIBE_ERR_GGUF, 1, 0, 0, "step graph lacks an input or output"},
      {"mask of the wrong type",
       [](ScriptedStep& m, transcribe_session&, AbortAfter&) {
         m.tamper = [](EncDecStepIO& io) { io.self_mask = io.positions; };
       },
       {1}, {1, 1}, TRANSCRIBE_ERR_GGUF, 1, 0, 0, "step graph lacks an input or output"},
      {"mask padded to two query rows", [](ScriptedStep& m, transcribe_session&, AbortAfter&) { m.mask_queries = 2; },
       {1}, {1, 1}, TRANSCRIBE_ERR_GGUF, 1, 0, 0, "step graph lacks an input or output"},
      {"empty prompt", nothing, {}, {1, 1}, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0, 0, 0, nullptr},
      {"no sequences", nothing, {1}, {}, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0, 0, 0, nullptr},
      {"no active sequence computes nothing", nothing, {1}, {0, 0}, TRANSCRIBE_OK, 0, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStep model;
    model.script = [](int, int) { return 7; };  // never ends
    transcribe_session session(nullptr);
    AbortAfter abort{0};
    c.setup(model, session, abort);
    testing::LogCapture log;
    std::vector<std::vector<int32_t>> out;
    const transcribe_status st = run_batched_encdec_step_loop(
        &session, model.sched(), model.builder(2), c.prompt, /*initial_n_kv=*/2,
        /*max_new_tokens=*/50, /*kv_capacity=*/16, kEos, c.active, out);
    EXPECT_EQ(st, c.want);
    EXPECT_EQ(model.builds.size(), c.builds);
    EXPECT_EQ(model.seen.size(), c.steps_computed);
    if (!out.empty()) {
      EXPECT_EQ(out[0].size(), c.tokens_taken);
    }
    EXPECT_EQ(session.aborted, c.want == TRANSCRIBE_ERR_ABORTED);
    if (c.message != nullptr) {
      EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, c.message)) << log.all();
    }
  }
}

TEST(CausalStepLoop, StepsEverySequenceFromItsOwnPosition) {
  ScriptedStep model;
  // Sequence 0 answers 10 then end-of-stream; 1 is inactive; 2 runs into the cap of 3;
  // 3 starts near the end of its cache and fills it.
  model.script = [](int step, int seq) -> int32_t {
    if (seq == 0) return step == 0 ? 10 : step == 1 ? kEos : 99;
    if (seq == 1) return 99;
    return 10 * (seq + 1) + step;
  };
  transcribe_session session(nullptr);
  causal_lm::StepBatchedIO io;
  ASSERT_TRUE(model.build(4, 6, io));
  causal_lm::StepBatchedState state{{1, 0, 1, 1}, {100, 200, 300, 400}, {1, 0, 0, 4}};
  std::vector<std::vector<int32_t>> generated;
  causal_lm::StepLoopStats stats;
  std::vector<bool> truncated;
  ASSERT_EQ(causal_lm::run_batched_step_loop(&session, model.sched(), io, 4, /*n_kv=*/6, kEos,
                                             /*max_new_tokens=*/3, state, generated, &stats,
                                             &truncated),
            TRANSCRIBE_OK);
  ASSERT_EQ(model.seen.size(), 3u);
  EXPECT_EQ(stats.n_steps, 3);
  EXPECT_GE(stats.elapsed_us, 0);

  const std::vector<std::vector<int32_t>> fed = {{100, 200, 300, 400}, {10, 200, 30, 40}, {kEos, 200, 31, 41}};
  // Sequence 3 stopped with a full cache; it still rides along but never writes past
  // its last row.
  const std::vector<std::vector<int32_t>> at = {{1, 0, 0, 4}, {2, 0, 1, 5}, {3, 0, 2, 5}};
  const std::vector<std::vector<std::string>> masks = {
      {"110000", "000000", "100000", "111110"},
      {"111000", "000000", "110000", "111111"},
      {"111100", "000000", "111000", "111111"}};
  for (size_t i = 0; i < 3; ++i) {
    const StepSeen& s = model.seen[i];
    EXPECT_EQ(s.tokens, fed[i]) << "step " << i;
    EXPECT_EQ(s.positions, at[i]) << "step " << i;
    EXPECT_EQ(s.rows, std::vector<int64_t>(at[i].begin(), at[i].end())) << "step " << i;
    EXPECT_EQ(s.mask, masks[i]) << "step " << i;
  }
  // The end-of-stream id is kept in the list.
  EXPECT_EQ(generated, (std::vector<std::vector<int32_t>>{{10, kEos}, {}, {30, 31, 32}, {40, 41}}));
  EXPECT_EQ(state.last_token, (std::vector<int32_t>{kEos, 200, 32, 41}));
  EXPECT_EQ(state.n_past, (std::vector<int32_t>{3, 0, 3, 6}));
  EXPECT_EQ(truncated, (std::vector<bool>{false, false, true, true}));
}

TEST(CausalStepLoop, SequencesThatCannotStepAreDoneFromTheStart) {
  struct Case {
    const char* name;
    int32_t last_token;
    int32_t n_past;
    int max_new_tokens;
    bool truncated;
  };
  const Case cases[] = {
      {"already ended", kEos, 2, 8, false},
      {"cache already full", 100, 6, 8, true},
      {"no tokens allowed", 100, 2, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStep model;
    transcribe_session session(nullptr);
    causal_lm::StepBatchedIO io;
    ASSERT_TRUE(model.build(1, 6, io));
    causal_lm::StepBatchedState state{{1}, {c.last_token}, {c.n_past}};
    std::vector<std::vector<int32_t>> generated;
    causal_lm::StepLoopStats stats{.n_steps = -1};
    std::vector<bool> truncated;
    EXPECT_EQ(causal_lm::run_batched_step_loop(&session, model.sched(), io, 1, 6, kEos,
                                               c.max_new_tokens, state, generated, &stats, &truncated),
              TRANSCRIBE_OK);
    EXPECT_TRUE(model.seen.empty());
    EXPECT_EQ(stats.n_steps, 0);
    EXPECT_EQ(generated, std::vector<std::vector<int32_t>>(1));
    EXPECT_EQ(truncated, std::vector<bool>{c.truncated});
  }
}

TEST(CausalStepLoop, FailuresAndAbortEndTheLoop) {
  using IO = causal_lm::StepBatchedIO;
  using State = causal_lm::StepBatchedState;
  struct Case {
    const char* name;
    std::function<void(ScriptedStep&, transcribe_session&, AbortAfter&, IO&, State&)> setup;
    transcribe_status want;
    size_t steps_computed;  // steps the graph saw
    size_t tokens_taken;    // by the first sequence
  };
  const std::vector<Case> cases = {
      {"aborted before the first step",
       [](ScriptedStep&, transcribe_session& s, AbortAfter& a, IO&, State&) { abort_at_poll(s, a, 1); },
       TRANSCRIBE_ERR_ABORTED, 0, 0},
      {"aborted before the second step",
       [](ScriptedStep&, transcribe_session& s, AbortAfter& a, IO&, State&) { abort_at_poll(s, a, 2); },
       TRANSCRIBE_ERR_ABORTED, 1, 1},
      // The backend runs the graph and then reports the failure: nothing of that step is taken.
      {"compute fails", [](ScriptedStep& m, transcribe_session&, AbortAfter&, IO&, State&) { m.fail_compute(); },
       TRANSCRIBE_ERR_GGUF, 1, 0},
      {"token input of the wrong type",
       [](ScriptedStep&, transcribe_session&, AbortAfter&, IO& io, State&) {
         io.token_ids = io.argmax->src[2];  // I64
       },
       TRANSCRIBE_ERR_INVALID_ARGUMENT, 0, 0},
      {"mask built for fewer keys",
       [](ScriptedStep& m, transcribe_session&, AbortAfter&, IO& io, State&) {
         io = IO{};
         EXPECT_TRUE(m.build(2, 4, io));  // the loop is told 8
       },
       TRANSCRIBE_ERR_INVALID_ARGUMENT, 0, 0},
      {"state shorter than the batch",
       [](ScriptedStep&, transcribe_session&, AbortAfter&, IO&, State& st) { st.n_past.pop_back(); },
       TRANSCRIBE_ERR_INVALID_ARGUMENT, 0, 0},
      {"negative position",
       [](ScriptedStep&, transcribe_session&, AbortAfter&, IO&, State& st) { st.n_past[1] = -1; },
       TRANSCRIBE_ERR_INVALID_ARGUMENT, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStep model;
    model.script = [](int step, int) { return 10 + step; };
    transcribe_session session(nullptr);
    AbortAfter abort{0};
    IO io;
    ASSERT_TRUE(model.build(2, 8, io));
    State state{{1, 1}, {5, 5}, {0, 0}};
    c.setup(model, session, abort, io, state);
    std::vector<std::vector<int32_t>> generated;
    testing::LogCapture log;  // keeps the expected error lines out of the output
    EXPECT_EQ(causal_lm::run_batched_step_loop(&session, model.sched(), io, 2, 8, kEos, 4, state,
                                               generated),
              c.want);
    EXPECT_EQ(model.seen.size(), c.steps_computed);
    if (!generated.empty()) {
      EXPECT_EQ(generated[0].size(), c.tokens_taken);
    }
    if (c.want == TRANSCRIBE_ERR_GGUF) {
      // A failed step leaves the sequences where they were.
      EXPECT_EQ(state.last_token, (std::vector<int32_t>{5, 5}));
      EXPECT_EQ(state.n_past, (std::vector<int32_t>{0, 0}));
    }
    EXPECT_EQ(session.aborted, c.want == TRANSCRIBE_ERR_ABORTED);
  }
}

}  // namespace
}  // namespace transcribe
