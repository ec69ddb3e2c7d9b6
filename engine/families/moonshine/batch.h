#pragma once
// Several utterances in one call of the moonshine family. On GPU-kind backends they are
// encoded one by one and decoded in lockstep over one batched step graph; elsewhere the
// single run handles them in turn. The record's run_batch slot is run_batch() (model.h).
#include <cstdint>
#include <span>
#include <vector>

#include "engine/core/seq2seq.h"
#include "engine/families/moonshine/model.h"
#include "ggml.h"

namespace transcribe::moonshine {

using seq2seq::cross_mask_rows;

// The lockstep decode both moonshine families run on GPU-kind backends once every
// utterance is encoded, with the moonshine decoder `w`/`hp` over a batched `cache`.
// `family` names the log lines ("<family> run_batch: ...").

// A batched cache of n sequences with n_ctx self-attention rows and t_max cross rows
// each; a cache of exactly that layout is cleared and kept. 7 after logging on failure.
transcribe_status prepare_batched_cache(MoonshineKvCache& cache, ggml_backend_t backend, const MoonshineHParams& hp,
                                        int32_t n_ctx, int32_t t_max, int n, ggml_type type, const char* family);

// Projects each active utterance's decoder-width frames (enc[u], frames[u] columns) into
// the cross cache, keeps the cross mask rows in `cross_mask` (they must outlive every
// step graph), then decodes greedily in lockstep from the start token: step graphs of
// initial_n_kv keys that grow up to the cache's n_ctx, at most max_new_tokens tokens
// per utterance. Statuses as run_batched_encdec_step_loop's; 7 or 4 when the cross
// projection could not be made or computed.
transcribe_status decode_lockstep(GraphSession& s, ggml_backend_sched_t sched, const MoonshineWeights& w,
                                  const MoonshineHParams& hp, MoonshineKvCache& cache,
                                  std::span<const std::vector<float>> enc, const std::vector<int32_t>& frames,
                                  const std::vector<uint8_t>& active, int32_t t_max, int32_t initial_n_kv,
                                  int32_t max_new_tokens, const char* family, std::vector<ggml_fp16_t>& cross_mask,
                                  std::vector<std::vector<int32_t>>& tokens, std::vector<bool>& truncated);

// Appends one snapshot per utterance: status 1 for an inactive one; otherwise its text
// as one segment, status 0 or 18 when truncated, and an even share of the batch's
// encoder and decoder times. Truncated utterances set the session's flag and are
// reported once against the position cap `cap`.
void publish_lockstep(transcribe_session& s, const Tokenizer& vocab, const std::vector<uint8_t>& active,
                      const std::vector<std::vector<int32_t>>& tokens, const std::vector<bool>& truncated, int32_t cap,
                      int64_t encode_us, int64_t decode_us);

}  // namespace transcribe::moonshine
