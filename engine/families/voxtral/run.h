#pragma once
// Prompts, the per-window encoding shared by the single and batched runs, and the
// published reply.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/families/voxtral/model.h"

namespace transcribe::voxtral {

struct Prompt {
  std::vector<int32_t> ids;
  int32_t prefix = 0;
  int32_t suffix = 0;
};

// bos [INST] [BEGIN_AUDIO] audio… [/INST] (lang:<code>) [TRANZODEZO]
transcribe_status build_transcription_prompt(const VoxtralModel& m, const char* language, int32_t n_audio,
                                             Prompt& out);
// The run's prompt: the translation instruction when the task is translate.
transcribe_status build_run_prompt(const VoxtralModel& m, const transcribe_run_params* p, int32_t n_audio,
                                   Prompt& out);

// Log-mel features of n samples padded with silence to whole windows; band-major.
// On success frames holds the frame count.
transcribe_status window_features(const VoxtralModel& m, const float* samples, int n, int n_threads,
                                  std::vector<float>& mel, int32_t& frames, bool quiet);
// Runs the encoder on the first `windows` windows of `mel` (band-major rows of
// `frames` values), writing hidden × A floats per window to `emb`. 13 when the
// session's abort callback asks to stop before a window.
transcribe_status encode_windows(VoxtralSession& s, const VoxtralModel& m, const std::vector<float>& mel,
                                 int32_t frames, int32_t windows, std::vector<float>& emb, bool quiet);

// Prefills the prompt with the K audio embeddings of s.audio_emb and decodes greedily
// within the context budget; a reply that ends without eos sets the truncated flag.
transcribe_status decode(VoxtralSession& s, const VoxtralModel& m, const Prompt& prompt, int32_t K,
                         std::vector<int32_t>& generated);

// Drops one trailing eos, decodes and trims ASCII white space.
std::string reply_text(const VoxtralModel& m, std::vector<int32_t> ids);

}  // namespace transcribe::voxtral
