#pragma once
// A scripted stand-in for the speech engine's C interface, linked into the binding's
// tests in place of the engine. Tests set what the next calls answer (version, statuses,
// capabilities, results) and read back what the binding passed in.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/include/transcribe.h"

namespace transcription::stub_engine {

struct TimedText {
  std::int64_t t0_ms = 0;
  std::int64_t t1_ms = 0;
  std::optional<std::string> text;  // none: the engine hands out a null text
};

struct Result {
  std::optional<std::string> text = std::string();
  std::optional<std::string> detected_language;
  std::int32_t timestamp_kind = 0;
  std::vector<TimedText> segments;
  std::vector<TimedText> words;
  std::vector<TimedText> tokens;
  transcribe_timings timings{24, 0, 0, 0, 0};
};

struct Script {
  std::optional<std::string> version = std::string("0.1.3");
  transcribe_status init_backends_status = TRANSCRIBE_OK;
  transcribe_status load_status = TRANSCRIBE_OK;  // for files that exist; a missing file is 3
  std::optional<std::string> arch = std::string("parakeet");
  std::string backend = "CPU";
  std::vector<std::string> languages;
  std::vector<std::string> translate_targets;
  std::int32_t native_sample_rate = 16000;
  std::int32_t max_timestamp_kind = 3;
  bool detects = false;
  bool streaming = false;
  std::int64_t max_audio_ms = 0;
  transcribe_status session_status = TRANSCRIBE_OK;
  transcribe_status run_status = TRANSCRIBE_OK;
  // The run polls the abort callback until it answers true (for at most 10 s) and ends
  // with status 13, keeping `result` as its partial result.
  bool run_waits_for_abort = false;
  Result result;
};

// What one transcribe_run was given.
struct RunRecord {
  std::int32_t n_samples = 0;
  std::int32_t task = 0;
  std::int32_t timestamp_granularity = 0;
  std::int32_t pnc = 0;
  std::int32_t itn = 0;
  std::int32_t spec_tokens = 0;
  bool keep_special_tokens = false;
  std::optional<std::string> language;
  std::optional<std::string> target_language;
  bool has_ext = false;
  std::uint64_t ext_size = 0;
  std::uint32_t ext_kind = 0;
  std::optional<std::string> ext_prompt;  // the Whisper record's initial prompt
};

// The script the next calls follow; `reset` restores the defaults and forgets the log.
Script& script();
void reset();

std::vector<RunRecord> runs();
std::vector<std::string> loaded_paths();
int models_alive();
int sessions_alive();
// True while some run is waiting in transcribe_run.
bool run_in_progress();

// Sends a line through the installed log callback, as an engine thread would.
void emit_log(transcribe_log_level level, const char* text);

}  // namespace transcription::stub_engine
