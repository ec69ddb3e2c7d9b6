#pragma once
// Pieces of a run the batch path shares: the encoder over one utterance's features and
// the prompt ids around its audio frames.
#include <cstdint>
#include <vector>

#include "engine/families/canary_qwen/model.h"

namespace transcribe::canary_qwen {

// Encodes `mel` (128 rows of t_mel frames) into s.audio_emb (t_audio × dec_hidden).
// Adds the compute time to encoder_us. Logs its failures unless `quiet`.
transcribe_status encode_to_host(CanaryQwenSession& s, const CanaryQwenModel& m, const std::vector<float>& mel,
                                 int32_t t_mel, int32_t& t_audio, int64_t& encoder_us, bool quiet);
// prefix, t_audio audio placeholders, suffix.
std::vector<int32_t> prompt_ids(const CanaryQwenModel& m, int32_t t_audio);
// The run after the features: s.mel holds 128 rows of t_mel frames of n samples.
transcribe_status run_from_features(CanaryQwenSession& s, int32_t t_mel, int n);
// Generated ids to text: one trailing end-of-sequence id dropped, every other id kept.
std::string reply_text(const CanaryQwenModel& m, std::vector<int32_t> ids);

}  // namespace transcribe::canary_qwen
