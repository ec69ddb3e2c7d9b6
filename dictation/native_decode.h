#pragma once
// A take's samples turned into text by the resident speech engine, and the observer a
// dictation passes in so that the decoded prefix of a long take survives a crash: the
// prefix lives in the take-chunk table exactly while the decode runs.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transcription/decode_passes.h"
#include "transcription/languages.h"
#include "transcription/transcribe_progress.h"

namespace storage::db {
class Database;
}
namespace transcription {
class TranscriptionManager;
}

namespace dictation::take {

struct AsrOutput {
  std::string text;  // as the engine produced it, not trimmed
  std::string backend = "native";
  std::string language;
  std::optional<std::string> first_window_error;
  double asr_seconds = 0;  // load and decode together
  std::uint64_t load_ms = 0;
  std::uint64_t decode_ms = 0;
  std::uint64_t windows = 1;
  std::uint64_t failed_windows = 0;
  bool degraded = false;
};

// Loads the model when needed and decodes under the language preferences. An empty
// decode is an error ("Empty transcript", or how many windows failed when all of the
// take's voiced windows failed); engine errors come back unchanged.
std::expected<AsrOutput, std::string> transcribe_native(
    transcription::TranscriptionManager& manager, const transcription::ModelRef& model, std::vector<float> samples,
    const transcription::languages::LanguagePrefs& prefs, std::optional<std::string> bias,
    transcription::transcribe_progress::TakeObserver& observer, audio::vad::ZuzezActivity* speech = nullptr,
    transcription::EarlyPasses* early = nullptr);

// Why a decode that produced only white space failed: "Empty transcript" when every
// window decoded, else how many of the windows failed with the first one's error.
// None when the decode has text.
std::optional<std::string> empty_decode_error(const transcription::DictationTake& take);

// Forwards progress to `inner` and keeps the merged prefix as chunk 0 of the take;
// removes the take's chunks when dropped. Without a take id it keeps nothing.
class PersistTakeChunks final : public transcription::transcribe_progress::TakeObserver {
 public:
  PersistTakeChunks(transcription::transcribe_progress::TakeObserver& inner, storage::db::Database& db,
                    std::optional<std::string> take_id);
  ~PersistTakeChunks() override;
  PersistTakeChunks(const PersistTakeChunks&) = delete;
  PersistTakeChunks& operator=(const PersistTakeChunks&) = delete;

  void planned(std::uint64_t windows) override;
  void chunk_done(std::string_view text) override;
  bool wants_prefix() override;
  void prefix_done(std::uint64_t window_index, std::uint64_t end_sample, std::string_view merged_text) override;

 private:
  transcription::transcribe_progress::TakeObserver& inner_;
  storage::db::Database& db_;
  std::optional<std::string> take_id_;
};

}  // namespace dictation::take
