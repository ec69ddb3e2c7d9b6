#include "transcription/larynx/family.h"

#include <cstring>

namespace transcription::larynx {

std::expected<std::unique_ptr<char[]>, Error> c_string(const std::string& text) {
  if (auto nul = check_no_nul(text)) return std::unexpected(std::move(*nul));
  auto copy = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(copy.get(), text.c_str(), text.size() + 1);
  return copy;
}

std::expected<RunExtRaw, Error> materialize(const RunExtension& extension) {
  const WhisperRunOptions& o = extension.whisper;
  RunExtRaw raw;
  raw.record = std::make_unique<transcribe_whisper_run_ext>();
  transcribe_whisper_run_ext_init(raw.record.get());
  if (o.initial_prompt) {
    auto prompt = c_string(*o.initial_prompt);
    if (!prompt) return std::unexpected(std::move(prompt.error()));
    raw.prompt = std::move(*prompt);
    raw.record->initial_prompt = raw.prompt.get();
  }
  transcribe_whisper_run_ext& r = *raw.record;
  if (o.temperature) r.temperature = *o.temperature;
  if (o.temperature_increment) r.temperature_increment = *o.temperature_increment;
  if (o.compression_ratio_threshold) r.compression_ratio_threshold = *o.compression_ratio_threshold;
  if (o.logprob_threshold) r.logprob_threshold = *o.logprob_threshold;
  if (o.no_speech_threshold) r.no_speech_threshold = *o.no_speech_threshold;
  if (o.max_prompt_tokens) r.max_prompt_tokens = *o.max_prompt_tokens;
  if (o.seed) r.seed = *o.seed;
  if (o.max_initial_timestamp) r.max_initial_timestamp = *o.max_initial_timestamp;
  if (o.condition_on_prev_tokens) r.condition_on_prev_tokens = *o.condition_on_prev_tokens ? 1 : 0;
  return raw;
}

}  // namespace transcription::larynx
