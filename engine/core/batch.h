#pragma once
// Shared routines of the families' batch paths: a small parallel loop, padding of
// per-utterance features into one batch, the padding masks, per-utterance decoding of
// a batched encoder's output into result snapshots, the snapshots of a batch's
// utterances, and the greedy loops that decode several sequences in lockstep over one
// batched step graph.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "engine/core/engine.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "transcribe.h"

namespace transcribe {

// The snapshot of an utterance that was not transcribed: its status and nothing else.
transcribe_session::ResultSet status_result(transcribe_status status);

// What an utterance run on its own keeps in the batch list: its whole result, or its
// status alone unless the run left a result (IfValid) or succeeded (IfOk).
enum class KeepResult { Always, IfValid, IfOk };

// Each utterance on its own through run_one(samples, n), its result store cleared first
// and its result appended to the session's batch list as `keep` says; an utterance
// without samples gets a snapshot of status 1 alone. 13 as soon as the abort callback
// asks to stop (the snapshots so far kept), else 0.
transcribe_status run_each_alone(transcribe_session& s, const float* const* samples, const int* lengths, int count,
                                 const std::function<transcribe_status(const float*, int)>& run_one,
                                 KeepResult keep = KeepResult::Always);

// A batch's stage times, each shared evenly among `share` decoded utterances.
struct BatchTimes {
  int64_t features_us = 0;
  int64_t encode_us = 0;
  int64_t decode_us = 0;
  int64_t share = 1;
};

// The snapshot of one decoded utterance whose whole reply is `text`: one segment over its
// n_samples at sample_rate (0 ms for a rate below 1), no timestamps.
transcribe_session::ResultSet reply_result(std::string text, int64_t n_samples, int32_t sample_rate);

// Appends r, the snapshot of one decoded utterance, to the session's batch list: valid,
// with its share of the times, and status 0, or 18 when the reply was truncated (which
// also sets the session's truncated flag).
void push_result(transcribe_session& s, transcribe_session::ResultSet r, bool truncated, const BatchTimes& times);

// push_result of reply_result.
void push_reply_result(transcribe_session& s, std::string text, int64_t n_samples, int32_t sample_rate, bool truncated,
                       const BatchTimes& times);

// Calls fn(i) for i in [0, n) on min(n, n_threads) threads, the calling thread
// included (n_threads <= 0: the hardware thread count). Each thread takes the next index
// from a shared counter; all are joined before returning. True when every call
// returned true; n <= 0 makes no call and returns true.
bool parallel_for_all(int n, int n_threads, const std::function<bool(int)>& fn);

// out = count × C × T zeros; utterance i's channel-major matrix (C rows of frames[i]
// frames) is copied row by row into rows of T frames starting at i × C × T. Frames
// beyond T are dropped.
void pack_pad_channel_major(std::vector<float>& out, std::span<const std::vector<float>> feats,
                            std::span<const int> frames, int channels, int t_pad);

// count × T matrix uploaded to an F32 tensor: 0 for frames below each utterance's
// count, -inf beyond. A null tensor is ignored.
void fill_keypad_mask(ggml_tensor* mask, std::span<const int> frames, int t_pad, int count);

// The same layout with 1 for valid frames and 0 beyond.
void fill_valid_frame_mask(ggml_tensor* mask, std::span<const int> frames, int t_pad, int count);

// Decodes one utterance from its slice of the batch; writes the session's result store.
using SliceDecoder = std::function<transcribe_status(int index, const float* slice)>;

// For each utterance i in order: polls the abort callback (true: aborted flag, 13,
// snapshots so far kept), clears the result store, decodes data + i × stride, and
// appends a snapshot with the decoder's status to the session's batch list. The
// snapshot's feature and encoder times are the batch totals shared evenly; its decoder
// time is what the decoder left in the session. An utterance's failure is recorded in
// its snapshot only; 0 once every utterance was visited (1 for a null session/decoder).
transcribe_status decode_batch_slices(transcribe_session* session, int n, const float* data,
                                      size_t stride, int64_t encode_us_total,
                                      int64_t features_us_total, const SliceDecoder& decode);

// One batched step graph and its tensors, allocated by the caller's scheduler. n is the
// number of sequences, n_kv the key length the graph attends over.
struct EncDecStepIO {
  ggml_tensor* token_ids = nullptr;  // I32 [n]: each sequence's input token
  ggml_tensor* positions = nullptr;  // I32 [n]
  ggml_tensor* kv_rows = nullptr;    // I64 [1, n]: cache row each sequence writes
  ggml_tensor* self_mask = nullptr;  // F16 contiguous [n_kv, 1, 1, n]: 0 visible, -inf hidden
  ggml_tensor* argmax = nullptr;     // I32 [n]: each sequence's chosen token
  ggml_cgraph* graph = nullptr;
};

// What a batched encoder-decoder family hands the loop to make its step graphs.
struct EncDecStepBuilder {
  // Sets up what every step graph shares (cross-attention keys and the like); false
  // refuses the decode. May be left empty when there is nothing to set up.
  std::function<bool()> prepare;
  // Builds and allocates the step graph for max_n_kv keys and fills io; false on failure.
  std::function<bool(int max_n_kv, EncDecStepIO& io)> build;
};

// Greedy lockstep decoding of the encoder-decoder families. Step i writes cache row i of
// every sequence; during the prompt every sequence is fed prompt[i], afterwards each
// unfinished sequence its last token and each finished (or inactive) one eos_id. From
// the last prompt step on, each unfinished sequence takes its argmax: eos_id finishes
// it, anything else is appended to out_tokens. The graph starts at initial_n_kv keys
// and doubles (capped at kv_capacity) whenever the step reaches it; the mask rows are
// rebuilt with it. The loop stops when all have finished, after max_new_tokens chosen
// tokens, or when the cache is full. On success n_steps gets the computed steps and
// truncated (n flags) marks the active sequences still unfinished when the loop ended.
// Statuses: 1 bad arguments, 4 preparation refused, step graph unusable or compute
// failed, 7 a step graph could not be built, 13 aborted.
transcribe_status run_batched_encdec_step_loop(
    transcribe_session* session, ggml_backend_sched_t sched, const EncDecStepBuilder& builder,
    std::span<const int32_t> prompt, int initial_n_kv, int max_new_tokens, int kv_capacity,
    int32_t eos_id, std::span<const uint8_t> active, std::vector<std::vector<int32_t>>& out_tokens,
    int* n_steps = nullptr, std::vector<bool>* truncated = nullptr);

// F16 attention-mask cells: a key the query may see, and one it may not.
inline const ggml_fp16_t kMaskOpen = ggml_fp32_to_fp16(0.0f);
inline const ggml_fp16_t kMaskShut = ggml_fp32_to_fp16(-INFINITY);

}  // namespace transcribe

namespace transcribe::causal_lm {

// The batched decoder-only step graph has the same inputs and outputs; its mask is
// F16 [n_kv, 1, 1, n_seq].
using StepBatchedIO = EncDecStepIO;

// Per-sequence decoding state, updated by the loop.
struct StepBatchedState {
  std::vector<uint8_t> active;      // inactive sequences are never stepped
  std::vector<int32_t> last_token;  // the next input of each sequence
  std::vector<int32_t> n_past;      // cache rows already filled
};

struct StepLoopStats {
  int32_t n_steps = 0;
  int64_t elapsed_us = 0;
};

// Greedy lockstep decoding over a step graph already allocated on sched for n_kv cache
// rows. Each step feeds every sequence its last token at position and cache row n_past;
// every active sequence appends its argmax (end-of-stream included), advances and sees
// one more row. A sequence stops at eos_id, when its cache is full or when its list
// holds max_new_tokens ids; one that cannot take a step (inactive, last token eos_id,
// cache already full or cap already reached) is done from the start. On success stats
// gets the step count and time, truncated (n_seq flags) the active sequences that did
// not end with eos_id. Statuses: 1 bad arguments or step graph, 4 compute failed,
// 13 aborted.
transcribe_status run_batched_step_loop(transcribe_session* session, ggml_backend_sched_t sched,
                                        const StepBatchedIO& io, int n_seq, int n_kv,
                                        int32_t eos_id, int max_new_tokens,
                                        StepBatchedState& state,
                                        std::vector<std::vector<int32_t>>& generated,
                                        StepLoopStats* stats = nullptr,
                                        std::vector<bool>* truncated = nullptr);

}  // namespace transcribe::causal_lm
