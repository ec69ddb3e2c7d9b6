#pragma once
// Host-side decoding of encoder frames into tokens: the LSTM predictor and the joint
// network as tiny ggml graphs on an own CPU backend, the one-time projection of all
// frames through the joint's encoder branch, and the greedy TDT, RNN-T and CTC searches.
//
// Every search appends to its output list (the caller empties it) and returns a status:
// 0, 1 for invalid arguments or a width mismatch, 8 for a graph failure or the
// iteration cap, 13 when the abort callback asked to stop. Tokens found before a stop stay
// in the list.
#include <cstdint>
#include <vector>

#include "engine/core/ctc_run.h"
#include "engine/families/parakeet/model.h"
#include "transcribe.h"

namespace transcribe::parakeet {

// What a search did, for diagnostics and tests.
struct DecodeStats {
  int64_t iterations = 0;
  int64_t predictor_steps = 0;
  int64_t joint_evals = 0;
};

// The session's abort callback, polled once per search iteration (per frame by the CTC
// search), and an optional place for the search's counts. A null callback never fires.
struct DecodeHooks {
  transcribe_abort_callback abort = nullptr;
  void* abort_user_data = nullptr;
  DecodeStats* stats = nullptr;
  bool abort_requested() const;
};

// A decoder step's graph in a context of its own, its tensors in one buffer; `ready`
// once its builder succeeded.
struct StepGraph {
  StepGraph() = default;
  ~StepGraph() { release(); }
  StepGraph(const StepGraph&) = delete;
  StepGraph& operator=(const StepGraph&) = delete;
  // Frees the buffer, then the context.
  void release();

  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  ggml_cgraph* graph = nullptr;
  bool ready = false;
};

// One predictor step's graph on its own CPU backend and thread pool.
struct PredGraph : StepGraph {
  ~PredGraph();

  ggml_backend_t backend = nullptr;
  void* threadpool = nullptr;  // ggml_threadpool_t when the CPU backend offers one
  ggml_tensor* x = nullptr;    // embedding input [Hp]
  std::vector<ggml_tensor*> h_in;
  std::vector<ggml_tensor*> c_in;
  std::vector<ggml_tensor*> h_out;
  std::vector<ggml_tensor*> c_out;
  // Where a layer's step is one operation of our own (step_ops.h): its [Hp, 2] output,
  // the new h then the new c, in place of h_out and c_out.
  std::vector<ggml_tensor*> cells;
  int32_t hidden = 0;
  int32_t n_layers = 0;
};

// One joint step's graph; the backend is borrowed from the predictor graph.
struct JointGraph : StepGraph {
  ggml_backend_t backend = nullptr;  // not owned
  ggml_tensor* p = nullptr;          // predictor output [Hp]
  ggml_tensor* e = nullptr;          // encoder projection row [J]
  ggml_tensor* logits = nullptr;     // [V + E]
};

// Builders: set the graph's ready flag on success, leave it false otherwise.
void build_pred_graph(PredGraph& g, const HostPredictor& pred, int n_threads);
void build_joint_graph(JointGraph& g, const HostJoint& joint, ggml_backend_t backend);

// E_proj = W_enc · X + b_enc for all frames at once; `out` becomes T' rows of J floats.
bool precompute_enc_proj_ggml(const HostJoint& joint, ggml_backend_t backend, const float* frames, int t_enc,
                              int d_enc, std::vector<float>& out);

// One predictor step from `in` into `out` for `token` (negative: start of sequence, an
// all-zero input). Returns the top layer's new h, owned by `out`.
const float* predictor_step_ggml(const HostPredictor& pred, PredGraph& g, int32_t token, const LstmState& in,
                                 LstmState& out, std::vector<float>& scratch);

// Fills V + E logits for one projection row and predictor output.
void joint_step(const HostJoint& joint, JointGraph& g, const float* enc_proj_row, const float* pred_out,
                std::vector<float>& logits);

using ctc::argmax_first;

// 1 − H / ln V for the softmax of the V token logits (1 when ln V is not positive).
float entropy_confidence(const float* logits, int32_t v);

// The three greedy searches over T' rows of D encoder floats.
transcribe_status decode_tdt_greedy(const HostDecoderWeights& w, const float* frames, int t_enc, int d_enc,
                                    int n_threads, std::vector<TdtToken>& out, const DecodeHooks& hooks = {});
transcribe_status decode_rnnt_greedy(const HostDecoderWeights& w, const float* frames, int t_enc, int d_enc,
                                     int n_threads, std::vector<TdtToken>& out, const DecodeHooks& hooks = {});

// The RNN-T search over one span of a stream: continues from the carried predictor state
// and last token (-1: none) and gives both back; every token's frame is frame_offset
// plus its frame in the span, and its duration 1. A state not shaped for this predictor
// starts the stream afresh. 2 for a head other than RNN-T; on the iteration cap (8) the
// carried state stays as it was while the tokens found stay appended. No abort polling:
// a span is one chunk.
transcribe_status decode_rnnt_greedy_streaming(const HostDecoderWeights& w, const float* frames, int t_enc,
                                               int d_enc, LstmState& state, int32_t& last_token,
                                               int64_t frame_offset, int n_threads, std::vector<TdtToken>& out);
transcribe_status decode_ctc_greedy(const HostDecoderWeights& w, const float* frames, int t_enc, int d_enc,
                                    int n_threads, std::vector<TdtToken>& out, const DecodeHooks& hooks = {});

}  // namespace transcribe::parakeet
