#pragma once
// Pieces of a run: the forced-language prefix, the chat prompt around the audio
// placeholders, and the reading of the model's answer.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/families/qwen3_asr/model.h"

namespace transcribe::qwen3_asr {

// "language <Name>" encoded, then the "<asr_text>" id: 0, 1 (no code), 10 (unknown
// code) or 4 (the tokenizer cannot render it).
transcribe_status encode_language_prefix(const Tokenizer& tok, const char* code, std::vector<int32_t>& out);

// Empty system turn, a user turn holding only the audio, the open assistant turn,
// then the prefix. positions receives the index of every placeholder.
void build_prompt_tokens(const QwenAsrHParams& hp, const ChatTokens& chat, int32_t n_audio,
                         const std::vector<int32_t>* prefix, std::vector<int32_t>& ids,
                         std::vector<int64_t>& positions);

struct ParsedAnswer {
  std::string text;
  std::string language;  // a code of the language table, or empty
};
// The run after the features: s.mel holds n_mels rows of n_frames; prefix is the
// forced-language prefix or null.
transcribe_status run_from_features(QwenAsrSession& s, int32_t n_mels, int32_t n_frames, int n_samples,
                                    const std::vector<int32_t>* prefix);

// Splits "language <Name><asr_text><transcript>"; text without the marker is taken whole.
ParsedAnswer parse_answer(const std::string& decoded, bool language_forced);

}  // namespace transcribe::qwen3_asr
