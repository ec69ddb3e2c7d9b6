// The decode passes built on the engine lease: one-pass dictation, the yielding timed
// pass of meeting chunks and live snapshots, and the windowed pass of long takes.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/logging.h"
#include "meetings/chunk_merge.h"
#include "transcription/transcription.h"

namespace transcription {

namespace {

constexpr std::string_view kTarget = "murmel::transcription";
constexpr const char* kDeadlineError = "whole-take deadline exceeded before this window decoded";

using Samples = std::shared_ptr<const std::vector<float>>;

// Sample position of `seconds`, rounded half away from zero and clamped to [0, limit].
std::size_t sample_at(double seconds, double rate, std::size_t limit) {
  const double pos = std::round(std::max(seconds, 0.0) * rate);
  if (!(pos < static_cast<double>(limit))) return limit;  // also catches NaN
  return static_cast<std::size_t>(pos);
}

TranscriptionManager::Operation<std::string> plain_op(Samples samples,
                                                      std::optional<std::string> language,
                                                      std::optional<std::string> prompt) {
  return [samples = std::move(samples), language = std::move(language),
          prompt = std::move(prompt)](Transcriber& t) {
    return t.transcribe(*samples, language, prompt);
  };
}

TranscriptionManager::Operation<asr_engine::TimedTranscript> timed_op(
    Samples samples, std::optional<std::string> language, std::optional<std::string> prompt) {
  return [samples = std::move(samples), language = std::move(language),
          prompt = std::move(prompt)](Transcriber& t) {
    return t.transcribe_timed(*samples, language, prompt);
  };
}

}  // namespace

std::chrono::milliseconds whole_take_deadline(std::chrono::milliseconds decode_timeout,
                                              std::uint64_t windows) {
  using Rep = std::chrono::milliseconds::rep;
  const std::uint64_t factor = windows + 1;
  const auto max = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max());
  const auto per_pass = static_cast<std::uint64_t>(std::max<Rep>(decode_timeout.count(), 0));
  if (per_pass > max / factor) return std::chrono::milliseconds(std::numeric_limits<Rep>::max());
  return std::chrono::milliseconds(static_cast<Rep>(per_pass * factor));
}

// Counts a dictation as wanting the engine for its lifetime and cuts short a meeting
// chunk that holds the engine now.
class TranscriptionManager::PendingDictation {
 public:
  explicit PendingDictation(TranscriptionManager& m) : m_(m) {
    m_.add_pending_dictation();
    m_.preempt_in_flight();
  }
  ~PendingDictation() { m_.remove_pending_dictation(); }
  PendingDictation(const PendingDictation&) = delete;
  PendingDictation& operator=(const PendingDictation&) = delete;

 private:
  TranscriptionManager& m_;
};

template <class T>
TranscriptionManager::Result<T> TranscriptionManager::interactive_pass(
    const std::optional<ModelRef>& model, Operation<T> op) {
  PendingDictation pending(*this);
  if (model) return leased_interactive_on<T>(model->id, model->path, std::move(op));
  return leased_on<T>(std::nullopt, false, std::move(op));
}

TranscriptionManager::Result<std::string> TranscriptionManager::transcribe_interactive_on(
    const std::optional<ModelRef>& model, std::vector<float> samples,
    std::optional<std::string> language, std::optional<std::string> prompt) {
  if (samples.empty()) {
    touch();
    return std::string{};
  }
  auto shared = std::make_shared<const std::vector<float>>(std::move(samples));
  return interactive_pass<std::string>(
      model, plain_op(std::move(shared), std::move(language), std::move(prompt)));
}

TranscriptionManager::Result<asr_engine::TimedTranscript>
TranscriptionManager::transcribe_timed_interactive(const std::optional<ModelRef>& model,
                                                   std::vector<float> samples,
                                                   std::optional<std::string> language,
                                                   std::optional<std::string> prompt) {
  if (samples.empty()) {
    touch();
    return asr_engine::TimedTranscript{};
  }
  auto shared = std::make_shared<const std::vector<float>>(std::move(samples));
  return interactive_pass<asr_engine::TimedTranscript>(
      model, timed_op(std::move(shared), std::move(language), std::move(prompt)));
}

TranscriptionManager::Result<asr_engine::TimedTranscript> TranscriptionManager::transcribe_timed_inner(
    std::optional<std::string> model_id, std::vector<float> samples,
    std::optional<std::string> language, std::optional<std::string> prompt) {
  if (samples.empty()) {
    touch();
    return asr_engine::TimedTranscript{};
  }
  auto shared = std::make_shared<const std::vector<float>>(std::move(samples));
  // Never loads: a meeting chunk takes whatever is resident or gives way.
  return leased_on<asr_engine::TimedTranscript>(
      std::move(model_id), true, timed_op(std::move(shared), std::move(language), std::move(prompt)));
}

TranscriptionManager::Result<DictationTake> TranscriptionManager::transcribe_take_inner(
    const std::optional<ModelRef>& model, std::vector<float> samples,
    std::optional<std::string> language, std::optional<std::string> prompt,
    const TakeDecodeConfig& config, transcribe_progress::TakeObserver& observer) {
  const double rate = config.sample_rate < 2 ? 1.0 : static_cast<double>(config.sample_rate);
  const double duration = static_cast<double>(samples.size()) / rate;

  auto single_pass = [&]() -> Result<DictationTake> {
    auto text = transcribe_interactive_on(model, std::move(samples), std::move(language),
                                          std::move(prompt));
    if (!text) return std::unexpected(std::move(text.error()));
    return DictationTake{std::move(*text), std::nullopt, 1, 0, false, false};
  };
  if (duration <= config.single_pass_max_seconds) return single_pass();

  if (auto valid = config.chunking.validate(); !valid) return std::unexpected(valid.error());
  const auto windows =
      meeting_asr::plan_windows_fixed(meeting_asr::BoundaryKind::Edge, config.chunking, 0, duration, 0);
  if (windows.size() < 2) return single_pass();

  const std::uint64_t n = windows.size();
  observer.planned(n);
  const auto deadline = whole_take_deadline(decode_timeout(), n);
  const auto started = std::chrono::steady_clock::now();

  // The whole take keeps meeting work away, not just each window.
  PendingDictation pending(*this);

  std::vector<meeting_asr::ChunkOutcome> outcomes;
  std::optional<std::string> first_error;
  std::uint64_t decoded = 0;
  bool any_failed = false;
  bool deadline_hit = false;

  for (const auto& w : windows) {
    if (user_cancel_requested()) {
      logging::info(kTarget, "dictation decode cancelled by the user at chunk {} of {}", w.index, n);
      return std::unexpected(std::string(kUserCancelled));
    }
    // Compared in milliseconds: a saturated deadline would overflow a finer unit.
    if (deadline_hit || std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started) >= deadline) {
      deadline_hit = true;
      if (!first_error) first_error = kDeadlineError;
      outcomes.push_back(meeting_asr::ChunkOutcome::failed(w, kDeadlineError));
      continue;
    }

    const std::size_t lo = sample_at(w.audio_start, rate, samples.size());
    const std::size_t hi = std::max(lo, sample_at(w.audio_end, rate, samples.size()));
    Result<asr_engine::TimedTranscript> result = asr_engine::TimedTranscript{};
    if (lo == hi) {
      touch();
    } else {
      result = transcribe_timed_interactive(
          model, std::vector<float>(samples.begin() + lo, samples.begin() + hi), language, prompt);
    }

    if (!result) {
      logging::warn(kTarget, "dictation chunk {} failed: {}", w.index, result.error());
      if (!first_error) first_error = result.error();
      outcomes.push_back(meeting_asr::ChunkOutcome::failed(w, std::move(result.error())));
      any_failed = true;
      continue;
    }

    observer.chunk_done(result->text);
    outcomes.push_back(meeting_asr::ChunkOutcome::from_transcript(w, *result));
    ++decoded;
    if (!any_failed && observer.wants_prefix()) {
      const auto merged = meeting_asr::assemble(outcomes, 0, decoded, 0, false);
      const auto end_sample =
          static_cast<std::uint64_t>(std::max(std::round(w.content_end * rate), 0.0));
      observer.prefix_done(w.index, end_sample, merged.text);
    }
  }

  // A cancel that arrived during the last window must not deliver the take after all.
  if (user_cancel_requested()) {
    logging::info(kTarget, "dictation decode cancelled by the user at chunk {} of {}",
                  windows.back().index, n);
    return std::unexpected(std::string(kUserCancelled));
  }
  if (decoded == 0)
    return std::unexpected(first_error.value_or(std::string("transcription failed")));

  auto merged = meeting_asr::assemble(std::move(outcomes), 0, decoded, 0, deadline_hit);
  std::optional<std::string> note = first_error;
  if (merged.unanchored_seams > 0) {
    logging::error(kTarget,
                   "dictation seam dedupe had no evidence at {} seam(s): no timestamps and no text anchor",
                   merged.unanchored_seams);
    if (!note)
      note = fmt::format("seam dedupe had no timestamps and no text anchor at {} seam(s)",
                         merged.unanchored_seams);
  }
  const bool degraded = deadline_hit || merged.failed_windows > 0 || note.has_value();
  return DictationTake{std::move(merged.text), std::move(note), n, merged.failed_windows, degraded,
                       true};
}

}  // namespace transcription
