#pragma once
// The decode a dictation take begins while it is still being spoken, on the thread
// "tv-take-early". Every tenth of a second it reads what the take's stream has
// prepared (noise-suppressed samples and the voice detector's decisions) and decodes,
// one pass at a time on the engine the manager lends to dictation, the passes the
// take's own decode will make over samples that can no longer change: the windows of a
// long take whose cut lies behind the recording, and, while the speaker pauses, the
// rest of the take as it would stand if the key came up in that pause. The take's level
// is held at the level its first such pass was decoded at, so the finished take hands
// the very same samples to its decode, which takes those passes instead of decoding
// them again (`transcription::EarlyPasses`).
//
// The thread never outlives its take by more than the pass in flight: the stop edge and
// a cancel stop it deciding, a user cancel ends the pass in flight too.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "transcription/transcriber.h"

#include "transcription/decode_passes.h"
#include "transcription/languages.h"

namespace audio::record {
class TakePrep;
}
namespace transcription {
class TranscriptionManager;
class EarlyPasses;
}  // namespace transcription

namespace dictation::take {

struct EarlyDecodeSetup {
  std::shared_ptr<transcription::TranscriptionManager> manager;
  std::shared_ptr<audio::record::TakePrep> prep;  // the take's stream; must judge voice
  transcription::ModelRef model;
  transcription::languages::LanguagePrefs prefs;
  // The recognition bias the take's decode will pass, read on the thread.
  std::function<std::optional<std::string>()> bias;
  std::function<bool()> cancelled;  // the take was cancelled
};

class EarlyDecode {
 public:
  // None when the thread cannot be started (the take then decodes after the stop).
  static std::unique_ptr<EarlyDecode> start(EarlyDecodeSetup setup);
  // Stops deciding; does not wait.
  ~EarlyDecode();
  EarlyDecode(const EarlyDecode&) = delete;
  EarlyDecode& operator=(const EarlyDecode&) = delete;

  // Decides no new pass (the key came up, or the take was cancelled).
  void stop();
  // Stops, waits for the pass in flight, and hands over what was decoded. `take_end` is
  // where the finished take ends in its stream; a pass that only a pause ending the take
  // elsewhere would have used is cancelled instead of waited for.
  std::shared_ptr<transcription::EarlyPasses> finish(std::optional<std::size_t> take_end);
  // The model the passes were decoded with.
  const std::string& model_id() const;

  struct Shared;
  explicit EarlyDecode(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace dictation::take
