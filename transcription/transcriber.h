#pragma once
// The interface of one loaded model, whatever decodes it (the engine adapter, or a
// scripted stand-in in tests). It is used by one thread at a time (the
// worker holding the lease) and moves between threads; only the cancel handle is called
// concurrently with a decode.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "transcription/language_support.h"
#include "transcription/timed_transcript.h"

namespace transcription {

// Asks the engine to abandon the decode in progress; callable from any thread, any
// number of times, also after the engine is gone.
using CancelHandle = std::function<void()>;

class Transcriber {
 public:
  virtual ~Transcriber() = default;
  // `samples` are mono 16 kHz floats; `prompt` is a recognition bias some models use.
  virtual std::expected<std::string, std::string> transcribe(
      std::span<const float> samples, const std::optional<std::string>& language,
      const std::optional<std::string>& prompt) = 0;
  virtual std::expected<asr_engine::TimedTranscript, std::string> transcribe_timed(
      std::span<const float> samples, const std::optional<std::string>& language,
      const std::optional<std::string>& prompt) = 0;
  virtual CancelHandle cancel_handle() = 0;
  // Clears an earlier cancellation so that the next decode runs.
  virtual void reset_cancel() = 0;
  virtual std::optional<languages::LanguageSupport> language_support() = 0;
  virtual std::optional<std::string> last_detected_language() = 0;
  // The longest audio, in seconds, the model can decode in one pass; none when the model
  // states no limit.
  virtual std::optional<double> max_audio_seconds() { return std::nullopt; }
};

// Opens a model file as an engine.
using Loader = std::function<std::expected<std::unique_ptr<Transcriber>, std::string>(
    const std::filesystem::path& model_path)>;

}  // namespace transcription
