#pragma once
// The family's one-shot run: features, encoder graph, host decoding, result store.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/families/parakeet/model.h"
#include "transcribe.h"

namespace transcribe::parakeet {

struct EncoderBuild;

// The record's run slot: 1 for a null session or samples, n < 1, or a model without
// backends; otherwise clears the result and runs once over 16 kHz mono samples.
transcribe_status run(transcribe_session* session, const float* samples, int n, const transcribe_run_params* p);

// The run after those checks.
transcribe_status run_one_shot_inner(ParakeetSession& s, const ParakeetModel& m, const float* samples, int n,
                                     const transcribe_run_params& p);

// The encoder part of a run over the features already in s.mel (n_frames frames of
// num_mels bands): builds and computes the graph and leaves T' rows of D floats in
// s.enc_host. Statuses: 0, 4 (graph, allocation or compute), 10 (language not in the
// prompt dictionary).
transcribe_status encode_features(ParakeetSession& s, const ParakeetModel& m, const transcribe_run_params& p,
                                  int32_t n_frames, int32_t& t_enc, int32_t& d_model);

// Decodes T' rows of D encoder floats with the model's head and fills the session's
// result store. batch_index >= 0 names the dump of a batch item; dump_name replaces the
// default dump name. An abort inside the search keeps the tokens found so far as the
// result and returns 13.
transcribe_status decode_and_populate(ParakeetSession& s, const ParakeetModel& m, const transcribe_run_params& p,
                                      const float* enc, int32_t t_enc, int32_t d_model, int32_t batch_index,
                                      const char* dump_name);

// Turns decoded tokens into the session's token, word and segment entries and text, at
// the run's timestamp granularity.
void populate_result(transcribe_session& s, const ParakeetModel& m, const transcribe_run_params& p,
                     const std::vector<TdtToken>& tokens);

// Control tokens and language tags such as "<en-US>" are left out of results unless
// the run keeps special tokens.
bool is_strippable_special(const Tokenizer& tok, int32_t id);

// Appends the result entries of decoded tokens to `out` (special pieces dropped unless
// kept), each timed from its frame and duration at `ms` per encoder frame, and their ids
// to `ids`.
void append_token_entries(const Tokenizer& tok, const std::vector<TdtToken>& tokens, double ms, bool keep_special,
                          std::vector<transcribe_session::TokenEntry>& out, std::vector<int32_t>& ids);
bool is_language_tag_piece(std::string_view piece);

// Threads of the features and the encoder when the session leaves the count to the
// engine: half the hardware threads (SMT siblings add little to the matrix products),
// at least 2 where there are two, at most 8, and no more than the cores that other
// runnable threads leave free, but always one. ggml's threads spin at every barrier,
// so a thread that has to wait for a core stalls all the others: on a busy machine
// fewer threads finish sooner.
int32_t default_encoder_threads(int32_t hardware_threads, int32_t other_runnable_threads);
// The session's own count when it set one, else the default for this machine.
int32_t encoder_threads(const transcribe_session& s);

// Helpers the batch and streaming passes share with the one-shot run.
int64_t now_us();
// The flash key/value type for the session's precision (the family default is chosen
// from the weights).
int32_t attention_kv_type(KvCacheType precision);
// Makes the session's scheduler over the model's backends once; false when it cannot.
bool ensure_scheduler(ParakeetSession& s, const ParakeetModel& m);
// With dumping on: the pre-encode output, block 0's stages, the middle and last blocks.
void dump_encoder_probes(const EncoderBuild& eb);
// Every run of U+0020 becomes one, then leading and trailing spaces go.
std::string collapse_spaces(const std::string& s);

// Milliseconds of audio per encoder frame.
double ms_per_encoder_frame(const ParakeetHParams& hp);

}  // namespace transcribe::parakeet
