#pragma once
// Per-family options of a run. Only Whisper models take one: the initial prompt (the
// recognition bias) and overrides of its decoding defaults.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "transcription/larynx/error.h"

namespace larynx {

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

// The Whisper family's run extension record ("WHRN") as the engine reads it: the
// shared extension header, then the family's fields.
struct WhisperRunExtRecord {
  std::uint64_t struct_size;
  std::uint32_t kind;
  std::uint32_t reserved;
  const char* initial_prompt;
  const std::int32_t* prompt_tokens;
  std::int64_t n_prompt_tokens;
  std::int32_t prompt_condition;  // 0 first segment, 1 all segments
  std::uint8_t condition_on_prev_tokens;
  std::uint8_t padding[3];
  std::int32_t max_prompt_tokens;
  float temperature;
  float temperature_increment;
  float compression_ratio_threshold;
  float logprob_threshold;
  float no_speech_threshold;
  std::uint32_t seed;
  float max_initial_timestamp;
};
static_assert(sizeof(WhisperRunExtRecord) == 80, "whisper run extension layout");
static_assert(offsetof(WhisperRunExtRecord, condition_on_prev_tokens) == 44, "whisper run extension layout");
static_assert(offsetof(WhisperRunExtRecord, max_prompt_tokens) == 48, "whisper run extension layout");
static_assert(offsetof(WhisperRunExtRecord, max_initial_timestamp) == 76, "whisper run extension layout");

// "WHRN": the four tag bytes in memory order, read as a little-endian number.
inline constexpr std::uint32_t kWhisperRunExtKind = 0x4E524857u;

// The Whisper family's defaults. The engine header does not export the family's own
// initialiser yet, so the binding writes the same values.
void whisper_run_ext_defaults(WhisperRunExtRecord* record);

// An extension made ready for one native run: the record and the prompt text it
// points to, both on the heap so that moving this value keeps the pointer valid.
struct RunExtRaw {
  std::unique_ptr<WhisperRunExtRecord> record;
  std::unique_ptr<char[]> prompt;
  const void* pointer() const { return record.get(); }
};

// Builds the native record; a prompt holding a NUL byte gives a Nul error.
std::expected<RunExtRaw, Error> materialize(const RunExtension& extension);

// A NUL-terminated heap copy of `text`; a NUL byte inside gives a Nul error.
std::expected<std::unique_ptr<char[]>, Error> c_string(const std::string& text);

}  // namespace larynx
