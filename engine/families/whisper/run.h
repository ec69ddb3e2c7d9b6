#pragma once
// Long-form decoding of the whisper family: log-mel over the whole input, 30 s windows,
// a prompt built from task, language, the caller's prompt and earlier text, and a
// temperature ladder that falls back while a window's text looks degenerate.
#include <cstdint>
#include <vector>

#include "engine/families/whisper/model.h"

namespace transcribe::whisper {

// Encodes one window of frame-major mel values into the session's encoder output.
transcribe_status run_whisper_encoder_on_window(WhisperSession& s, const WhisperModel& m, const float* mel,
                                                int32_t n_mels, int32_t n_frames, bool first_window, int32_t& t_enc);

// The temperatures tried in order: the first, then increments while at most 1.0001.
std::vector<float> temperature_ladder(float first, float increment);

// Capacity of the fixed step graph: the smallest power of two from 256 that holds the
// prompt plus 256 steps, capped at the text context.
int32_t step_capacity(int32_t prompt_length, int32_t n_text_ctx);

}  // namespace transcribe::whisper
