#pragma once
// Pieces of the encoder-decoder families' graphs and runs that do not depend on a
// family's layers: making, allocating and computing graphs, the inputs of the one-token
// step graph (alone and over a batch in lockstep) and their host side, and the writes of
// keys and values into caches laid out as one flat tensor of rows d wide, a fixed
// number of rows per layer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "transcribe.h"

namespace transcribe {
struct EncDecStepIO;
enum class KeepResult;
}

namespace transcribe::seq2seq {

// The tensors a decoder graph marks for the debug dumps of its first pass (null where
// it marked none; pos_emb only in families with learned positions).
struct DecoderDumps {
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* pos_emb = nullptr;
  ggml_tensor* embed_sum = nullptr;
  std::vector<ggml_tensor*> blocks;
  ggml_tensor* before_head = nullptr;
  ggml_tensor* logits_raw = nullptr;  // [V, n]
  ggml_tensor* logits = nullptr;      // log-probabilities, where the graph makes them
};
// Dumps them as "dec.token_emb" ... "dec.logits" when dumps are on; the layers too
// unless with_blocks is false (a family that dumps only some of them does that itself).
void dump_decoder(const DecoderDumps& d, bool with_blocks = true);

// Resets the scheduler and allocates gf on it; false when that fails.
bool alloc_graph(ggml_backend_sched_t sched, ggml_cgraph* gf);
// Computes gf on the scheduler; false when that fails.
bool compute_graph(ggml_backend_sched_t sched, ggml_cgraph* gf);

// A graph of up to `nodes` nodes without gradients; null on failure, logged as
// "<who>: ggml_new_graph_custom failed" unless who is null.
ggml_cgraph* new_graph(ggml_context* ctx, size_t nodes, const char* who);

// Marks out as an output and returns a new graph (as new_graph makes it) that computes it.
ggml_cgraph* output_graph(ggml_context* ctx, ggml_tensor* out, size_t nodes, const char* who);

// Checks a decoder graph's arguments (a context, and n_tokens and t_enc of at least 1),
// logging "<family> decoder_kv: invalid arg (...)" and returning false when one fails.
bool decoder_args_ok(ggml_context* ctx, const char* family, int n_tokens, int t_enc);

// Checks a one-token step graph's arguments (a context, n_kv and t_enc of at least 1,
// n_kv at most the cache's n_ctx), logging "<family> step: ..." and returning false
// when one fails; otherwise creates its inputs, each named and marked as input:
// "step.token_id" I32 [1], "step.pos_id" I32 [1], "step.kv_idx" I64 [1] (the cache row
// the token writes) and "step.mask" F16 [n_kv, 1].
bool make_step_inputs(ggml_context* ctx, const char* family, int n_kv, int t_enc, int n_ctx, ggml_tensor*& token_id,
                      ggml_tensor*& pos_id, ggml_tensor*& kv_idx, ggml_tensor*& mask);
// Those four inputs as one record, which a family's step graph extends by its outputs.
struct StepInputs {
  ggml_tensor* token_id = nullptr;  // "step.token_id" I32 [1]
  ggml_tensor* pos_id = nullptr;    // "step.pos_id" I32 [1]
  ggml_tensor* kv_idx = nullptr;    // "step.kv_idx" I64 [1]
  ggml_tensor* mask = nullptr;      // "step.mask" F16 [n_kv, 1]
};
bool make_step_inputs(ggml_context* ctx, const char* family, int n_kv, int t_enc, int n_ctx, StepInputs& in);

// The host side of that mask: n_kv entries, the first n_open visible (0), the rest
// hidden (-inf).
std::vector<ggml_fp16_t> step_mask(int n_kv, int n_open);

// Feeds one step: token at position pos, writing cache row pos, which mask_host opens
// before it is uploaded whole.
void feed_step(const StepInputs& in, int32_t token, int32_t pos, std::vector<ggml_fp16_t>& mask_host);

// A one-token step graph over n utterances at once: its inputs, its output and the graph.
struct BatchedStep {
  ggml_tensor* token_ids = nullptr;   // "step.token_ids" I32 [n]
  ggml_tensor* pos_ids = nullptr;     // "step.pos_ids" I32 [n]
  ggml_tensor* kv_idx = nullptr;      // "step.kv_idx" I64 [1, n]
  ggml_tensor* self_mask = nullptr;   // "step.self_mask" F16 [max_n_kv, 1, 1, n]
  ggml_tensor* cross_mask = nullptr;  // "step.cross_mask" F16 [t_max, 1, 1, n]
  ggml_tensor* argmax = nullptr;      // "step.argmax" I32 [n]
  ggml_cgraph* graph = nullptr;
};

// Checks a batched step's arguments (a context, max_n_kv, t_max and n of at least 1,
// and the flash path, logging "<family> step(batched): requires flash path" without
// it) and creates the inputs of `r` above, each named and marked as input; the cross
// mask is also marked as output, so that it is uploaded once per graph, not per step
// (an output's memory is never handed to another node between steps). False when an
// argument fails.
bool make_batched_step_inputs(ggml_context* ctx, const char* family, int max_n_kv, int t_max, int n, bool flash,
                              BatchedStep& r);

// The host side of a batched step's cross mask: one row of t_max entries per utterance,
// 0 for its first min(t_max, frames) frames (one frame for an inactive utterance, so its
// row never attends to nothing), -inf for the rest.
std::vector<ggml_fp16_t> cross_mask_rows(const std::vector<int32_t>& frames, const std::vector<uint8_t>& active,
                                         int32_t t_max);

// Uploads the host cross mask of an allocated batched step and hands its tensors to
// the lockstep loop.
void bind_batched_step(const BatchedStep& g, const std::vector<ggml_fp16_t>& cross_mask, EncDecStepIO& io);

// Copies src's n_rows rows (d × n_rows values) into layer `layer` of a flat cache whose
// layers hold rows_per_layer rows, from row `first` on, as a node of gf: a prompt's new
// self-attention rows, or a whole layer of cross-attention keys or values.
void copy_rows(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* cache, int64_t d, int64_t rows_per_layer, int layer,
               int64_t first, ggml_tensor* src, int64_t n_rows);

// Scatters src [d, 1] into layer `layer` of `cache` at the row kv_idx names, as a node
// of gf. Returns the written layer [d, n_ctx]: views read through it are ordered after
// the write.
ggml_tensor* scatter_row(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* cache, int64_t d, int64_t n_ctx, int layer,
                         ggml_tensor* src, ggml_tensor* kv_idx);

// The batched form: the cache holds n sequences of n_ctx rows per layer; src (d × n
// values, one row per sequence) is scattered into each sequence's row that kv_idx
// [1, n] names, as a node of gf. Returns the written layer [d, n_ctx, n].
ggml_tensor* scatter_rows(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* cache, int64_t d, int64_t n_ctx, int64_t n,
                          int layer, ggml_tensor* src, ggml_tensor* kv_idx);

// Each utterance through the family's single run, in order, each from cleared abort and
// truncation flags; its result kept as `keep` says (run_each_alone).
transcribe_status run_serial(
    transcribe_session& s, const float* const* samples, const int* lengths, int n, const transcribe_run_params* p,
    transcribe_status (*run)(transcribe_session*, const float*, int, const transcribe_run_params*), KeepResult keep);

}  // namespace transcribe::seq2seq
