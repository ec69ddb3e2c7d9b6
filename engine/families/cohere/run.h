#pragma once
// One run of the cohere_asr family: log-mel features, the encoder, the cross-attention
// keys and values, a decoder pass over the fixed prompt, then greedy decoding one token
// at a time into a single segment of text.
#include <array>
#include <cstdint>
#include <string>

#include "engine/families/cohere/model.h"

namespace transcribe::cohere {

// Encoder frames after the stem for n mel frames: ((n − 1) >> k) + 1 for a factor 2^k,
// n / s for any other factor, 0 when n or s is below 1.
int32_t cohere_predict_t_enc(int32_t n_frames, int32_t subsampling);

// The ten prompt pieces for a language code ("en" when null or empty).
std::array<std::string, k_prompt_length> prompt_pieces(const char* language);

}  // namespace transcribe::cohere
