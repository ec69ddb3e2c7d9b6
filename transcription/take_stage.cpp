#include "transcription/take_stage.h"

#include <algorithm>

#include "base/logging.h"

namespace transcription::take_stage {

namespace {
constexpr std::string_view kTarget = "murmel::transcription::take_stage";

long long whole_ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}
}  // namespace

std::string_view stage_name(TakeStage stage) {
  switch (stage) {
    case TakeStage::Decoding: return "decoding";
    case TakeStage::Polishing: return "polishing";
    case TakeStage::Pasting: return "pasting";
    case TakeStage::PasteConfirmed: return "paste_confirmed";
    case TakeStage::PasteNotConfirmed: return "paste_not_confirmed";
    case TakeStage::Done: return "done";
    case TakeStage::Empty: return "empty";
    case TakeStage::Error: return "error";
    case TakeStage::Cancelled: return "cancelled";
  }
  return "error";
}

bool is_final(TakeStage stage) {
  return stage == TakeStage::Done || stage == TakeStage::Empty || stage == TakeStage::Error ||
         stage == TakeStage::Cancelled;
}

nlohmann::json to_json(const TakeStagePayload& p) {
  nlohmann::json j;
  j["stage"] = stage_name(p.stage);
  j["takeId"] = p.take_id ? nlohmann::json(*p.take_id) : nlohmann::json(nullptr);
  if (p.words) j["words"] = *p.words;
  return j;
}

std::expected<void, std::string> AppStageSink::send(const TakeStagePayload& payload) {
  if (!emitter_.emit(kEventName, to_json(payload)))
    return std::unexpected(std::string("the event could not be delivered to the pages"));
  return {};
}

TakeStages::TakeStages(std::unique_ptr<StageSink> sink)
    : previous_(std::chrono::steady_clock::now()),
      sink_(std::move(sink)),
      created_(previous_) {}

void TakeStages::set_take_id(std::optional<std::string> take_id) {
  std::lock_guard lk(mu_);
  take_id_ = std::move(take_id);
}

bool TakeStages::emit(TakeStage stage, std::optional<std::uint32_t> words) {
  TakeStagePayload payload;
  {
    std::lock_guard lk(mu_);
    const bool repeated = std::find(emitted_.begin(), emitted_.end(), stage) != emitted_.end();
    const bool closed = std::any_of(emitted_.begin(), emitted_.end(), is_final);
    if (repeated || closed) {
      base::logging::warn(kTarget, "take_stage refused stage={} reason=already_reported prior={}", stage_name(stage),
                          emitted_.size());
      return false;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto since_prev = whole_ms(now - previous_);
    previous_ = now;
    emitted_.push_back(stage);
    base::logging::info(kTarget, "take_stage emit stage={} take={} since_prev_ms={} since_start_ms={}",
                        stage_name(stage), take_id_ ? std::string_view(*take_id_) : "-", since_prev,
                        whole_ms(now - created_));
    payload = TakeStagePayload{stage, take_id_, words};
  }
  // Outside the lock: a slow delivery never blocks another thread's stage check.
  if (auto sent = sink_->send(payload); !sent)
    base::logging::warn(kTarget, "take_stage emit_failed stage={} error={}", stage_name(stage), sent.error());
  return true;
}

}  // namespace transcription::take_stage
