#pragma once
// Pieces of a granite run: the prompt around the audio tokens (plain or chat form, with
// the instruction chosen by task, timestamp request and variant), the parser that turns
// inline end-time tags into words, and the encoder-plus-projector pass of one utterance.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/families/granite/model.h"

namespace transcribe::granite {

// The instruction text for a run (null parameters: plain transcription); 1 for a
// translation without a target or with one the model does not name.
transcribe_status granite_instruction(const GraniteModel& m, const transcribe_run_params* p, std::string& out);

// Prefix and suffix ids around the audio positions.
transcribe_status build_granite_affixes(const GraniteModel& m, const transcribe_run_params* p,
                                        std::vector<int32_t>& prefix, std::vector<int32_t>& suffix);

// Words between "[T:<centiseconds>]" tags: each word ends at its tag, a tag smaller than
// the one before counts as a wrap of the 10-second counter, and text after the last tag
// ends at max(duration, last tag). Appends the words and one segment over them; returns
// the words joined by single spaces.
std::string parse_granite_word_timestamps(const std::string& text, int64_t duration_ms,
                                          std::vector<transcribe_session::WordEntry>& words,
                                          std::vector<transcribe_session::SegmentEntry>& segments);

// The whole prompt: prefix, n_audio placeholders (their rows come from the projector),
// suffix.
std::vector<int32_t> prompt_ids(const std::vector<int32_t>& prefix, int32_t n_audio,
                                const std::vector<int32_t>& suffix);

// Stacked features already in s.mel_input (t frames) through the encoder and projector,
// leaving s.audio_embeds and s.n_audio filled. `who` starts the error messages; the
// compute times are added to encode_us. Dumps only when `dump` is set.
transcribe_status encode_utterance(GraniteSession& s, const GraniteModel& m, int32_t t, bool dump, const char* who,
                                   int64_t& encode_us);

// Prefills the language model with `ids` (audio positions after n_prefix, filled from
// s.audio_embeds) and decodes greedily up to max_tokens ids, within `limit` positions.
// Sizes s.kv, sets the session's truncation flag (with a warning) when the answer did
// not end; first_logits, when given, receives the prefill's logits.
transcribe_status decode_prompt(GraniteSession& s, const GraniteModel& m, const std::vector<int32_t>& ids,
                                int32_t n_prefix, int32_t n_suffix, int32_t limit, int32_t max_tokens,
                                std::vector<int32_t>& generated, std::vector<float>* first_logits);

// The published result of a decoded text: words and their segment for a word-granularity
// request with tags, else the text as one segment over the audio.
void publish_text(const std::string& decoded, int64_t duration_ms, bool words_requested, std::string& text,
                  std::vector<transcribe_session::WordEntry>& words,
                  std::vector<transcribe_session::SegmentEntry>& segments, int32_t& timestamp_kind);

// Positions of the single-utterance cache: the prompt and the answer budget, rounded up
// to a multiple of 256.
int32_t single_cache_positions(int32_t t_prompt);

// Positions of the batched cache: a power of two of at least 1024 holding `need`, at
// most `limit`, so later batches of the same shape reuse it.
int32_t batched_cache_positions(int32_t need, int32_t limit);

}  // namespace transcribe::granite
