#pragma once
// Run plumbing the CTC encoder families share: the encoder graph made fresh in the
// session's compute context and allocated on its scheduler, a batch's features and
// their padded block, the fallback that runs a batch's utterances one at a time when
// they cannot share one pass, a rotary encoder's position input, and the host side of a
// CTC head's decode (argmax, log-softmax, the greedy collapse and the published tokens).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/core/batch.h"
#include "engine/core/family_model.h"
#include "ggml.h"
#include "transcribe.h"

namespace transcribe {
struct BackendPlan;
}

namespace transcribe::ctc {

// Replaces the session's compute context by a fresh no-alloc one of ctx_bytes, has
// build(ctx) make the graph there (null: 4), makes the session's scheduler over `plan`
// once, and allocates the graph on it. 8 when memory runs out, after an error naming
// "<family> run" and advising shorter audio.
transcribe_status build_and_allocate(GraphSession& s, const BackendPlan& plan, size_t ctx_bytes, const char* family,
                                     const std::function<ggml_cgraph*(ggml_context*)>& build);

// Writes 0, 1, 2, ... into a rotary encoder's 1-D I32 positions input; nothing for null.
void set_positions(ggml_tensor* positions);

// Index of the first maximum of v[0, n); 0 for n < 1.
int32_t argmax_first(const float* v, int32_t n);

// Turns each of t rows of n scores into log-probabilities in place, through the row's
// maximum and a sum of exponentials in double.
void log_softmax_rows(float* rows, int t, int n);

// Greedy CTC decoding of t rows of `vocab` scores (row-major): each row's best id (the
// first of equal ones; 0 when vocab is below 2), a run of one id kept once, the blank
// never. Appends each kept id to `ids` and its row to `frames`, both cleared first.
void greedy_collapse(const float* scores, int vocab, int t, int32_t blank, std::vector<int32_t>& ids,
                     std::vector<int32_t>& frames);

// Publishes decoded ids as the session's result: their text without its leading space,
// and one token entry per id lasting frame_ms from its frame (timestamp kind 4).
void publish_frame_tokens(transcribe_session& s, const Tokenizer& vocab, const std::vector<int32_t>& ids,
                          const std::vector<int32_t>& frames, int64_t frame_ms);

// The features of a batch's utterances, each computed on its own worker.
struct BatchFeatures {
  std::vector<std::vector<float>> feats;  // per utterance, as its frontend lays them out
  std::vector<int> frames;                // per utterance
  int t_max = 0;                          // the longest
  bool padded = false;                    // some utterance is shorter than t_max
  int64_t features_us = 0;                // wall time of the whole pass
};

// Computes every utterance's features through compute(samples, n, feats), which hands
// back its frame count (below 1 when it failed). False when an utterance has no
// samples or no frames: the batch cannot share one pass then.
bool compute_batch_features(int count, int n_threads, const float* const* samples, const int* lengths,
                            const std::function<int(const float*, int, std::vector<float>&)>& compute,
                            BatchFeatures& out);

// The utterances' feature matrices one after the other, each zero-padded to `slice`
// values (its t_max rows).
std::vector<float> pack_padded(const std::vector<std::vector<float>>& feats, size_t slice);

// Each utterance on its own, its whole result kept (engine/core/batch.h).
using transcribe::run_each_alone;

}  // namespace transcribe::ctc
