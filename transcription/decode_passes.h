#pragma once
// Values of the decode passes built on the engine lease (the passes themselves are
// members of `TranscriptionManager`).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "audio/voice_activity.h"
#include "transcription/chunk_plan.h"
#include "transcription/timed_transcript.h"

namespace transcription {

class EarlyPasses;

// The model a dictation-side pass wants; the path lets it reload the model on a miss.
struct ModelRef {
  std::string id;
  std::filesystem::path path;
};

// Per-call configuration of the windowed take decode. Defaults are the application's.
struct TakeDecodeConfig {
  // No longer than this, nor than the share of the model's own limit: one pass.
  double single_pass_max_seconds = 180.0;
  long_audio::ChunkConfig chunking{};  // narrowed to the model's limit before use
  // Where speech lies in the take, so windows start and end in pauses; without it they
  // are cut on the clock. Borrowed for the call.
  audio::vad::ZuzezActivity* speech = nullptr;
  // Passes of this take decoded while it was still being spoken; a pass over the very
  // same samples is taken from here instead of decoded again. Borrowed for the call.
  EarlyPasses* early = nullptr;
  // Also keep the text's place in time (DictationTake::timed), as far as the model gives it.
  bool timed = false;
  double rtf = 0.2;                        // assumed real-time factor; not used by the pass
  std::uint32_t sample_rate = 16000;       // below 2 counts as 1
};

struct DictationTake {
  std::string text;
  // The first window error, or a note about seams that could not be de-duplicated;
  // kept even when the take as a whole succeeded.
  std::optional<std::string> note;
  std::uint64_t windows = 1;  // passes the take was decoded in, splits included
  std::uint64_t failed_windows = 0;
  bool degraded = false;  // deadline reached, a window failed, or a note is set
  bool windowed = false;  // went through the window plan
  // With TakeDecodeConfig::timed: the text with the spans the model placed, in seconds
  // of the take (words where the model gives them, else segments; none without times).
  asr_engine::TimedTranscript timed;
};

// How long a windowed take may decode in all: one pass time-out per window plus one,
// saturating.
std::chrono::milliseconds whole_take_deadline(std::chrono::milliseconds decode_timeout,
                                              std::uint64_t windows);

}  // namespace transcription
