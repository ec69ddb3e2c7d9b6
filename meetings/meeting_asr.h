#pragma once
// One decoding run over one meeting track with the speech engine dictation also uses:
// windows cut on voice pauses, decoded one at a time, each recorded before the next so
// a run that stops for any reason resumes where it left off, giving way to dictation
// between and during windows, and merged into one transcript at the end.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/voice_activity.h"
#include "meetings/asr_progress.h"
#include "transcription/chunk_merge.h"
#include "transcription/chunk_plan.h"
#include "transcription/engine_demand.h"
#include "transcription/timed_transcript.h"
#include "transcription/transcription.h"

namespace meetings::meeting_asr {

// Error texts of the transcription service that a run reacts to.
inline constexpr std::string_view kChunkPreempted = transcription::kPreempted;
inline constexpr std::string_view kChunkAbandoned = transcription::kAbandoned;
inline constexpr std::string_view kNoModelLoaded = transcription::kNoModelLoaded;

struct MeetingAsrConfig {
  std::optional<std::string> language = "en";
  std::optional<std::string> prompt;  // carried to the decoder; no host sets it
  std::chrono::milliseconds yield_poll{20};
  std::chrono::milliseconds yield_max_wait{120'000};
  transcription::long_audio::ChunkConfig chunk;
};

// Decodes the samples of one window.
class ChunkAsr {
 public:
  virtual ~ChunkAsr() = default;
  virtual std::expected<transcription::asr_engine::TimedTranscript, std::string> transcribe_timed(
      std::span<const float> samples) = 0;
  // `chunk` with windows no longer than the engine's model decodes whole.
  virtual transcription::long_audio::ChunkConfig fitted(const transcription::long_audio::ChunkConfig& chunk) {
    return chunk;
  }
};

struct MeetingAsr {
  MeetingAsrConfig config;
  const transcription::long_audio::SampleWindows& audio;
  ChunkAsr& asr;
  const transcription::long_audio::EngineDemand& demand;
  ProgressStore& progress;
  std::function<bool()> should_stop;  // asked before every window; empty: never
  audio::vad::ZuzezActivity* detector = nullptr;  // without one the windows are cut on the clock

  // Decodes what is not yet recorded under `key` and merges everything recorded. Fails
  // only for a bad configuration, an unreadable progress or window, or a window that
  // cannot be recorded; windows recorded before a failure stay recorded.
  std::expected<transcription::long_audio::MeetingTranscript, std::string> run(std::string_view key);

  // Waits while dictation wants the engine: as long as a take records, at most
  // `yield_max_wait` in one stretch otherwise. True when dictation was pending.
  bool yield_to_interactive();
};

// ---- Whether meetings can be transcribed --------------------------------------------

struct OsVersion {
  std::uint32_t major = 0, minor = 0, patch = 0;
};

// What the catalog tells about a speech model.
struct CatalogEntry {
  std::string display_name;
  std::vector<std::string> languages;
};
using CatalogLookup = std::function<std::optional<CatalogEntry>(std::string_view id)>;

struct MeetingUnavailable {
  enum class Case { NoModel, UnknownModel, ModelNotEnglish, LanguageNotEnglish, SystemAudioUnsupported };
  Case kind = Case::NoModel;
  std::string model_id;               // UnknownModel, ModelNotEnglish
  std::string display_name;           // ModelNotEnglish
  std::vector<std::string> languages; // ModelNotEnglish
  std::string language;               // LanguageNotEnglish
  OsVersion version;                  // SystemAudioUnsupported

  std::string message() const;
};

// "en", "en-GB", "en_us" in any letter case; not a spelled-out language name.
bool is_english(std::string_view code);

// Pure: the first check that fails decides. `lookup` answers for a trimmed id.
std::expected<void, MeetingUnavailable> meeting_availability_for(bool check_system_audio,
                                                                 const std::optional<std::string>& model_id,
                                                                 const std::optional<std::string>& language,
                                                                 OsVersion version, const CatalogLookup& lookup);

// The built-in catalog's display name and languages of a speech model.
std::optional<CatalogEntry> catalog_entry(std::string_view id);

// The checks without system audio against the built-in catalog. This system has no
// system version to read, so the version is the unknown 0.0.0.
std::expected<void, MeetingUnavailable> meeting_availability(const std::optional<std::string>& model_id,
                                                             const std::optional<std::string>& language);

}  // namespace meetings::meeting_asr
