#pragma once
// Meeting windows decoded by the application's one resident speech engine: the meeting's
// model is brought into the slot when something else (or nothing) sits there, and each
// window goes through the service's meeting decode, which gives way to dictation.
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "meetings/meeting_asr.h"
#include "transcription/transcription.h"

namespace meetings::meeting_asr {

class WarmEngineChunkAsr final : public ChunkAsr {
 public:
  WarmEngineChunkAsr(transcription::TranscriptionManager service, std::string model_id, std::filesystem::path model_path,
                     std::optional<std::string> language, std::optional<std::string> prompt);

  std::expected<transcription::asr_engine::TimedTranscript, std::string> transcribe_timed(
      std::span<const float> samples) override;
  // Narrowed to the meeting model's limit; unchanged when the model cannot be asked.
  transcription::long_audio::ChunkConfig fitted(const transcription::long_audio::ChunkConfig& chunk) override;

 private:
  transcription::TranscriptionManager service_;
  std::string model_id_;
  std::filesystem::path model_path_;
  std::optional<std::string> language_;
  std::optional<std::string> prompt_;
};

}  // namespace meetings::meeting_asr
