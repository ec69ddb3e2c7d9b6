#pragma once
// Per-family options of a run. Only Whisper models take one: the initial prompt (the
// recognition bias) and overrides of its decoding defaults.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "engine/include/transcribe.h"
#include "transcription/larynx/error.h"

namespace transcription::larynx {

struct WhisperRunOptions {
  std::optional<std::string> initial_prompt;
  // Absent overrides keep the family's defaults.
  std::optional<float> temperature;
  std::optional<float> temperature_increment;
  std::optional<float> compression_ratio_threshold;
  std::optional<float> logprob_threshold;
  std::optional<float> no_speech_threshold;
  std::optional<std::int32_t> max_prompt_tokens;
  std::optional<std::uint32_t> seed;
  std::optional<float> max_initial_timestamp;
  std::optional<bool> condition_on_prev_tokens;
};

// The run extension of one run; Whisper's is the only kind.
struct RunExtension {
  WhisperRunOptions whisper;
};

// An extension made ready for one native run: the record and the prompt text it
// points to, both on the heap so that moving this value keeps the pointer valid.
struct RunExtRaw {
  std::unique_ptr<transcribe_whisper_run_ext> record;
  std::unique_ptr<char[]> prompt;
  const void* pointer() const { return record.get(); }
};

// Builds the native record; a prompt holding a NUL byte gives a Nul error.
std::expected<RunExtRaw, Error> materialize(const RunExtension& extension);

// A NUL-terminated heap copy of `text`; a NUL byte inside gives a Nul error.
std::expected<std::unique_ptr<char[]>, Error> c_string(const std::string& text);

}  // namespace transcription::larynx
