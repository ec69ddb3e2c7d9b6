#pragma once
// One canary run: features, encoder, prompt, cross-attention cache, prompt prefill and
// the greedy decode loop, leaving one text segment in the session's result store. The
// pieces the batch run shares are declared here too.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/families/canary/model.h"

namespace transcribe::canary {

// The id of a language code (exact bytes), or -1 (also for a null code).
int32_t find_language_id(const CanaryHParams& hp, const char* code);
// An empty list allows every pair; otherwise "src>tgt" must be listed. Null or empty
// codes are refused.
bool translation_pair_allowed(const CanaryHParams& hp, const char* src, const char* tgt);
// Five tokens; empty when one of them is missing from the model.
std::vector<int32_t> build_prompt_canary(const CanaryHParams& hp, int32_t src_id, int32_t tgt_id,
                                         const char* task_word, bool pnc);
// Nine tokens (ten with single_sp); empty when one of them is missing from the model.
std::vector<int32_t> build_prompt_canary2(const CanaryModel& m, const CanaryHParams& hp, int32_t src_id,
                                          int32_t tgt_id, bool pnc);
// The prompt a run's parameters ask for (null: English transcription with punctuation).
// 10 for a language without an id or a pair the model does not list, 1 when the prompt
// cannot be built; `log` says whether those failures are logged.
transcribe_status plan_prompt(const CanaryModel& m, const transcribe_run_params* p, bool log,
                              std::vector<int32_t>& prompt);

// The smallest 1024 × 2^k that is at least n.
int32_t kv_round_up(int32_t n);
// Cache positions of a single run: the session's request within max_position.
int32_t single_run_n_ctx(int32_t session_n_ctx, int32_t max_position);
// min(n_ctx − prompt length, 512).
int32_t generation_cap(int32_t n_ctx, int32_t prompt_len);

ggml_type kv_type_of(const CanarySession& s);

// Encoder of one utterance's features (band-major, 128 × n_frames) into `out`
// (Dd × T_enc). `batch` selects the batch run's messages and its own compute context.
transcribe_status encode_one_to_host(CanarySession& s, const CanaryModel& m, const std::vector<float>& features,
                                     int32_t n_frames, std::vector<float>& out, int32_t& t_enc, int64_t& encoder_us,
                                     bool batch);

// Text of generated ids: control pieces dropped unless kept, one leading space removed.
std::string transcript_text(const CanaryModel& m, const std::vector<int32_t>& tokens, bool keep_special);

// The run from stage "length limit" on, over the features already in s.features.
transcribe_status run_from_features(CanarySession& s, int32_t n_frames, const transcribe_run_params* p);

}  // namespace transcribe::canary
