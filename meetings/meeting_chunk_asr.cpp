#include "meetings/meeting_chunk_asr.h"

#include <utility>
#include <vector>

#include "base/logging.h"

namespace meetings::meeting_asr {

WarmEngineChunkAsr::WarmEngineChunkAsr(transcription::TranscriptionManager service, std::string model_id,
                                       std::filesystem::path model_path, std::optional<std::string> language,
                                       std::optional<std::string> prompt)
    : service_(std::move(service)),
      model_id_(std::move(model_id)),
      model_path_(std::move(model_path)),
      language_(std::move(language)),
      prompt_(std::move(prompt)) {}

std::expected<transcription::asr_engine::TimedTranscript, std::string> WarmEngineChunkAsr::transcribe_timed(
    std::span<const float> samples) {
  const auto st = service_.status();
  // An empty slot while the engine is lent out or loading is not a missing model: the
  // lease waits for the engine and reloads the meeting's model itself if it must.
  const bool resident = st.model_id == model_id_;
  const bool in_use = !st.model_id && (st.transcribing || st.loading);
  if (!resident && !in_use) {
    if (auto loaded = service_.load(model_id_, model_path_); !loaded) return std::unexpected(std::move(loaded.error()));
  }
  return service_.transcribe_timed_inner(model_id_, std::vector<float>(samples.begin(), samples.end()), language_,
                                         prompt_);
}

transcription::long_audio::ChunkConfig WarmEngineChunkAsr::fitted(
    const transcription::long_audio::ChunkConfig& chunk) {
  auto limits = service_.model_limits_on(model_id_, model_path_);
  if (!limits) {
    base::logging::warn("murmel::transcription", "meeting model's limit unknown ({}) — windows as configured",
                        limits.error());
    return chunk;
  }
  return transcription::fit_chunking(chunk, *limits);
}

}  // namespace meetings::meeting_asr
