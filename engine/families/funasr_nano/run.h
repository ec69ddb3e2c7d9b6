#pragma once
// Pieces of a run: the chat prompt around the audio slots, whose instruction follows the
// run's language and normalisation request, and the count of audio slots.
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/families/funasr_nano/model.h"

namespace transcribe::funasr_nano {

// The instruction of the user turn: "语音转写" or "语音转写成" + language, the
// no-normalisation clause unless ITN is on, then the full-width colon.
std::string instruction_text(const char* language, bool itn_on);

// System turn, user turn with the instruction then n_audio slots of id 0, and the open
// assistant turn. ids and prefix_len are reset first.
transcribe_status build_funasr_nano_prompt(const Tokenizer& tok, const ChatTokens& chat, const char* language,
                                           bool itn_on, int32_t n_audio, std::vector<int32_t>& ids,
                                           int32_t& prefix_len);

// Audio slots for t LFR frames: one per 8 frames (rounded up) at the low frame rate,
// else one per frame.
int32_t compute_fake_token_len(int32_t t, bool low_frame_rate);

// Features to adaptor rows for one utterance already in s.features (t frames): the
// encoder and adaptor graphs, leaving s.enc_out and s.adaptor_out filled. Adds the
// compute times to encode_us. Dumps only when `dump` is set.
transcribe_status encode_utterance(FunAsrNanoSession& s, const FunAsrNanoModel& m, int32_t t, bool dump,
                                   int64_t& encode_us);

}  // namespace transcribe::funasr_nano
