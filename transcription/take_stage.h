#pragma once
// The visible stages of a dictation take after the key is released. Each stage is
// reported to the pages once, in order; anything that would contradict what was
// already reported (a stage twice, anything after a final stage) is refused, so callers
// may emit a final stage defensively.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/events.h"

namespace transcription::take_stage {

enum class TakeStage {
  Decoding,
  Polishing,
  Pasting,
  PasteConfirmed,
  PasteNotConfirmed,
  Done,
  Empty,
  Error,
  Cancelled,
};

// "decoding", "polishing", "pasting", "paste_confirmed", "paste_not_confirmed", "done",
// "empty", "error", "cancelled".
std::string_view stage_name(TakeStage stage);
// Done, empty, error and cancelled close the take.
bool is_final(TakeStage stage);

struct TakeStagePayload {
  TakeStage stage = TakeStage::Decoding;
  std::optional<std::string> take_id;
  std::optional<std::uint32_t> words;
};
// {"stage", "takeId" (string or null, always present), "words" (only with a count)}.
nlohmann::json to_json(const TakeStagePayload& p);

class StageSink {
 public:
  virtual ~StageSink() = default;
  virtual std::expected<void, std::string> send(const TakeStagePayload& payload) = 0;
};

inline constexpr std::string_view kEventName = "take_stage";

// Emits "take_stage" to the pages through the application's emitter (borrowed).
class AppStageSink final : public StageSink {
 public:
  explicit AppStageSink(base::events::Emitter& emitter) : emitter_(emitter) {}
  std::expected<void, std::string> send(const TakeStagePayload& payload) override;

 private:
  base::events::Emitter& emitter_;
};

// The stage reporter of one take, shared by the threads that decode, clean up and paste.
class TakeStages {
 public:
  explicit TakeStages(std::unique_ptr<StageSink> sink);

  void set_take_id(std::optional<std::string> take_id);
  // True when the stage was reported, false when it was refused.
  bool emit(TakeStage stage, std::optional<std::uint32_t> words = std::nullopt);

  // With `report`: "pasting", the paste, then "paste_confirmed" when the outcome says
  // the text was pasted, else "paste_not_confirmed". Without: only the paste. The
  // outcome type needs a boolean `pasted`.
  template <class Paste>
  auto around_paste(bool report, Paste&& paste) {
    if (!report) return std::forward<Paste>(paste)();
    emit(TakeStage::Pasting);
    auto outcome = std::forward<Paste>(paste)();
    emit(outcome.pasted ? TakeStage::PasteConfirmed : TakeStage::PasteNotConfirmed);
    return outcome;
  }

 private:
  std::mutex mu_;
  std::vector<TakeStage> emitted_;
  std::optional<std::string> take_id_;
  std::chrono::steady_clock::time_point previous_;
  std::unique_ptr<StageSink> sink_;
  const std::chrono::steady_clock::time_point created_;
};

}  // namespace transcription::take_stage
