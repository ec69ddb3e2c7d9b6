// The decode passes built on the engine lease: one-pass dictation, the yielding timed
// pass of meeting chunks and live snapshots, and the windowed pass of long takes.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "base/logging.h"
#include "transcription/chunk_merge.h"
#include "transcription/early_passes.h"
#include "transcription/transcription.h"

namespace transcription {

namespace {

constexpr std::string_view kTarget = "murmel::transcription";
constexpr const char* kDeadlineError = "whole-take deadline exceeded before this window decoded";

using Samples = std::shared_ptr<const std::vector<float>>;

TranscriptionManager::Operation<std::string> plain_op(Samples samples,
                                                      std::optional<std::string> language,
                                                      std::optional<std::string> prompt) {
  return [samples = std::move(samples), language = std::move(language),
          prompt = std::move(prompt)](Transcriber& t) {
    return t.transcribe(*samples, language, prompt);
  };
}

TranscriptionManager::Operation<asr_engine::TimedTranscript> timed_op(Samples samples,
                                                                      std::optional<std::string> language,
                                                                      std::optional<std::string> prompt) {
  return [samples = std::move(samples), language = std::move(language),
          prompt = std::move(prompt)](Transcriber& t) {
    return t.transcribe_timed(*samples, language, prompt);
  };
}

TranscriptionManager::Operation<ModelLimits> limits_op() {
  return [](Transcriber& t) -> TranscriptionManager::Result<ModelLimits> { return ModelLimits{t.max_audio_seconds()}; };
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

TranscriptionManager::Result<asr_engine::TimedTranscript> TranscriptionManager::transcribe_timed_interactive(
    const std::optional<ModelRef>& model, std::vector<float> samples, std::optional<std::string> language,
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
    std::optional<std::string> model_id, std::vector<float> samples, std::optional<std::string> language,
    std::optional<std::string> prompt) {
  if (samples.empty()) {
    touch();
    return asr_engine::TimedTranscript{};
  }
  auto shared = std::make_shared<const std::vector<float>>(std::move(samples));
  // Never loads: a meeting chunk takes whatever is resident or gives way.
  return leased_on<asr_engine::TimedTranscript>(std::move(model_id), true,
                                                timed_op(std::move(shared), std::move(language), std::move(prompt)));
}

TranscriptionManager::Result<ModelLimits> TranscriptionManager::model_limits_on(
    const std::string& model_id, const std::filesystem::path& model_path) {
  return leased_interactive_on<ModelLimits>(model_id, model_path, limits_op());
}

namespace {

// One planned window decoded in as many passes as it takes: a pass that comes back cut
// off at the decoder's cap is split at its best pause and both halves decoded, down to
// the split floor.
struct WindowDecoder {
  using Decode = std::function<TranscriptionManager::Result<asr_engine::TimedTranscript>(std::size_t, std::size_t)>;
  const std::vector<float>& samples;
  double rate;
  double overlap;
  double min_silence;
  std::function<const SpeechSpans&()> speech;  // the take's speech spans, found when first asked
  std::function<bool()> cancelled;
  Decode decode;
  std::uint64_t splits = 0;

  // Appends the outcomes of `w`'s pieces, in order.
  void run(const long_audio::ChunkWindow& w, std::vector<long_audio::ChunkOutcome>& out) {
    if (cancelled()) {
      out.push_back(long_audio::ChunkOutcome::failed(w, kUserCancelled));
      return;
    }
    const std::size_t lo = sample_at(w.audio_start, rate, samples.size());
    const std::size_t hi = std::max(lo, sample_at(w.audio_end, rate, samples.size()));
    auto result = decode(lo, hi);
    if (result) {
      out.push_back(long_audio::ChunkOutcome::from_transcript(w, *result));
      return;
    }
    if (is_truncated_output(result.error())) {
      const auto cut = split_point(speech(), w.content_start, w.content_end,
                                   kSplitFloorSeconds, min_silence);
      if (cut) {
        ++splits;
        base::logging::info(kTarget, "dictation pass {:.1f}s–{:.1f}s came back cut off — split at {:.1f}s ({})",
                            w.content_start, w.content_end, cut->second, long_audio::boundary_kind_name(cut->first));
        long_audio::ChunkWindow first = w, second = w;
        first.audio_end = first.content_end = cut->second;
        first.end_boundary = cut->first;
        second.content_start = cut->second;
        // A cut in a pause needs no lead-in; one on the clock hears the words it cuts again.
        second.audio_start = cut->first == long_audio::BoundaryKind::Silence ? cut->second
                                                                              : std::max(cut->second - overlap, 0.0);
        second.start_boundary = cut->first;
        run(first, out);
        run(second, out);
        return;
      }
      base::logging::warn(kTarget, "dictation pass {:.1f}s–{:.1f}s still cut off at the split floor: {}",
                          w.content_start, w.content_end, result.error());
    }
    out.push_back(long_audio::ChunkOutcome::failed(w, std::move(result.error())));
  }
};

std::string joined_text(std::span<const long_audio::ChunkOutcome> pieces) {
  std::string text;
  for (const auto& p : pieces)
    if (p.status == long_audio::ChunkStatus::Done && !p.text.empty()) text += (text.empty() ? "" : " ") + p.text;
  return text;
}

using SpeechOfTake = std::function<const SpeechSpans&()>;

// The windows a take too long for one pass is cut in: in its pauses when its speech is
// known, else on the clock. None for a take one pass decodes.
std::expected<std::vector<long_audio::ChunkWindow>, std::string> plan_take(double duration,
                                                                            const ModelLimits& limits,
                                                                            const TakeDecodeConfig& config,
                                                                            const SpeechOfTake& speech) {
  if (duration <= longest_pass_seconds(limits, config.single_pass_max_seconds))
    return std::vector<long_audio::ChunkWindow>{};
  if (auto valid = config.chunking.validate(); !valid) return std::unexpected(valid.error());
  if (config.speech != nullptr)
    return plan_take_windows(duration, speech(), limits, config.single_pass_max_seconds, config.chunking);
  const auto fitted = fit_chunking(config.chunking, limits);
  if (auto valid = fitted.validate(); !valid) return std::unexpected(valid.error());
  return long_audio::plan_windows_fixed(long_audio::BoundaryKind::Edge, fitted, 0, duration, 0);
}

// The whole take in one pass, as text alone (taken from the early passes when they hold
// it). Nothing when the pass came back cut off at the decoder's cap: the take is then
// decoded in pieces.
TranscriptionManager::Result<std::optional<DictationTake>> decode_in_one_pass(
    TranscriptionManager& manager, const std::optional<ModelRef>& model, const std::vector<float>& samples,
    const std::optional<std::string>& language, const std::optional<std::string>& prompt,
    const TakeDecodeConfig& config, double duration) {
  if (config.early) {
    if (auto early = config.early->text_for(samples, language, prompt)) {
      base::logging::info(kTarget, "dictation take of {:.1f}s was decoded while it was spoken", duration);
      manager.touch();
      return DictationTake{std::move(*early), std::nullopt, 1, 0, false, false};
    }
  }
  if (config.timed) {
    auto timed = manager.transcribe_timed_interactive(model, samples, language, prompt);
    if (timed) return DictationTake{timed->text, std::nullopt, 1, 0, false, false, std::move(*timed)};
    if (!is_truncated_output(timed.error())) return std::unexpected(std::move(timed.error()));
  } else {
    auto text = manager.transcribe_interactive_on(model, samples, language, prompt);
    if (text) return DictationTake{std::move(*text), std::nullopt, 1, 0, false, false};
    if (!is_truncated_output(text.error())) return std::unexpected(std::move(text.error()));
  }
  base::logging::info(kTarget, "dictation take of {:.1f}s came back cut off in one pass — decoding it in pieces",
                      duration);
  return std::nullopt;
}

// One piece of the take, samples `lo` to `hi`, from the early passes or decoded now.
WindowDecoder::Decode piece_decoder(TranscriptionManager& manager, const std::optional<ModelRef>& model,
                                    const std::vector<float>& samples, const std::optional<std::string>& language,
                                    const std::optional<std::string>& prompt, EarlyPasses* early_passes) {
  return [&manager, &model, &samples, &language, &prompt, early_passes](
             std::size_t lo, std::size_t hi) -> TranscriptionManager::Result<asr_engine::TimedTranscript> {
    if (lo == hi) {
      manager.touch();
      return asr_engine::TimedTranscript{};
    }
    const std::span<const float> piece(samples.data() + lo, hi - lo);
    if (early_passes) {
      if (auto early = early_passes->timed_for(piece, language, prompt)) return std::move(*early);
    }
    return manager.transcribe_timed_interactive(model, std::vector<float>(piece.begin(), piece.end()), language,
                                                prompt);
  };
}

// What the windows of a take came to, in order.
struct WindowedPasses {
  std::vector<long_audio::ChunkOutcome> outcomes;  // one per piece, splits included
  std::optional<std::string> first_error;
  std::uint64_t decoded = 0;  // pieces that decoded
  bool any_failed = false;
  bool deadline_hit = false;
};

// Whether the whole take's time is up before window `w`. Compared in milliseconds: a
// saturated deadline would overflow a finer unit. The first window always runs: the
// take's time so far is only the model's load. A window past the deadline is recorded
// as failed.
bool skipped_for_deadline(WindowedPasses& run, const long_audio::ChunkWindow& w,
                          std::chrono::steady_clock::time_point started, std::chrono::milliseconds deadline) {
  if (!run.deadline_hit && (run.outcomes.empty() || std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        std::chrono::steady_clock::now() - started) < deadline))
    return false;
  run.deadline_hit = true;
  if (!run.first_error) run.first_error = kDeadlineError;
  long_audio::ChunkWindow late = w;
  late.index = run.outcomes.size();
  run.outcomes.push_back(long_audio::ChunkOutcome::failed(late, kDeadlineError));
  return true;
}

// Numbers the pieces window `w` was decoded in from `first_piece` on and notes those
// that failed; how many decoded.
std::uint64_t settle_pieces(WindowedPasses& run, const long_audio::ChunkWindow& w, std::size_t first_piece) {
  std::uint64_t done = 0;
  for (std::size_t i = first_piece; i < run.outcomes.size(); ++i) {
    auto& p = run.outcomes[i];
    p.index = i;
    if (p.status == long_audio::ChunkStatus::Done) {
      ++done;
      continue;
    }
    base::logging::warn(kTarget, "dictation chunk {} failed: {}", w.index, p.error.value_or(""));
    if (!run.first_error) run.first_error = p.error;
    run.any_failed = true;
  }
  return done;
}

// Tells the observer of a window that decoded, and of the take's text so far while no
// window has failed.
void report_window(transcribe_progress::TakeObserver& observer, const WindowedPasses& run,
                   const long_audio::ChunkWindow& w, std::uint64_t windows, std::size_t first_piece,
                   std::uint64_t splits, double rate) {
  const std::span pieces(run.outcomes.begin() + static_cast<std::ptrdiff_t>(first_piece), run.outcomes.end());
  base::logging::info(kTarget, "dictation window {} of {} decoded ({:.1f}s–{:.1f}s{})", w.index + 1, windows,
                      w.content_start, w.content_end,
                      splits > 0 ? fmt::format(", in {} passes", pieces.size()) : std::string());
  observer.chunk_done(joined_text(pieces));
  if (!run.any_failed && observer.wants_prefix()) {
    const auto merged = long_audio::assemble(run.outcomes, 0, run.decoded, 0, false);
    const auto end_sample = static_cast<std::uint64_t>(std::max(std::round(w.content_end * rate), 0.0));
    observer.prefix_done(w.index, end_sample, merged.text);
  }
}

// Decodes the windows in order under the whole take's deadline (one pass time-out per
// window and per split, plus one); the observer has been told how many there are. A
// cancel by the user ends the take.
TranscriptionManager::Result<WindowedPasses> decode_windows(WindowDecoder& decoder,
                                                            const std::vector<long_audio::ChunkWindow>& windows,
                                                            std::chrono::milliseconds pass_timeout,
                                                            std::chrono::steady_clock::time_point started,
                                                            transcribe_progress::TakeObserver& observer) {
  const std::uint64_t n = windows.size();
  auto deadline = whole_take_deadline(pass_timeout, n);
  WindowedPasses run;
  for (const auto& w : windows) {
    if (decoder.cancelled()) {
      base::logging::info(kTarget, "dictation decode cancelled by the user at chunk {} of {}", w.index, n);
      return std::unexpected(std::string(kUserCancelled));
    }
    if (skipped_for_deadline(run, w, started, deadline)) continue;
    const std::size_t first_piece = run.outcomes.size();
    const std::uint64_t splits_before = decoder.splits;
    decoder.run(w, run.outcomes);
    deadline = whole_take_deadline(pass_timeout, n + decoder.splits);
    const std::uint64_t done = settle_pieces(run, w, first_piece);
    if (decoder.cancelled()) continue;  // the check at the top of the loop, or after it, ends the take
    if (done == 0) continue;
    run.decoded += done;
    // The prefix reported is assembled from the pieces decoded so far, this window's included.
    report_window(observer, run, w, n, first_piece, decoder.splits - splits_before, decoder.rate);
  }
  // A cancel that arrived during the last window must not deliver the take after all.
  if (decoder.cancelled()) {
    base::logging::info(kTarget, "dictation decode cancelled by the user at chunk {} of {}", windows.back().index, n);
    return std::unexpected(std::string(kUserCancelled));
  }
  if (run.decoded == 0) return std::unexpected(run.first_error.value_or(std::string("transcription failed")));
  return run;
}

// The take's text joined from its pieces, with the spans the model placed when asked
// for. A seam on the clock whose two sides share no words kept both sides whole: at
// worst a word heard in the lead-in is written twice. That is no failed part of the
// take, so it is logged and neither notes nor degrades the take.
DictationTake assemble_take(WindowedPasses run, const TakeDecodeConfig& config) {
  if (config.early && config.early->used() > 0)
    base::logging::info(kTarget, "dictation take: {} of {} pass(es) were decoded while it was spoken",
                        config.early->used(), run.outcomes.size());
  const std::uint64_t passes = run.outcomes.size();
  auto kind = asr_engine::TimedKind::None;
  for (const auto& o : run.outcomes)
    if (o.status == long_audio::ChunkStatus::Done && !o.spans.empty()) kind = std::max(kind, o.timestamp_kind);
  auto merged = long_audio::assemble(std::move(run.outcomes), 0, run.decoded, 0, run.deadline_hit);
  std::optional<std::string> note = run.first_error;
  if (merged.unanchored_seams > 0)
    base::logging::warn(kTarget,
                        "dictation seam dedupe had no evidence at {} seam(s): no timestamps and no text anchor — "
                        "both sides kept whole",
                        merged.unanchored_seams);
  const bool degraded = run.deadline_hit || merged.failed_windows > 0 || note.has_value();
  asr_engine::TimedTranscript timed;
  if (config.timed) {
    timed.text = merged.text;
    if (merged.timed_merge) {
      timed.kind = kind;
      (kind == asr_engine::TimedKind::Segment ? timed.segments : timed.words) = std::move(merged.spans);
    }
  }
  return DictationTake{std::move(merged.text), std::move(note), passes, merged.failed_windows, degraded, true,
                       std::move(timed)};
}

}  // namespace

TranscriptionManager::Result<DictationTake> TranscriptionManager::transcribe_take_inner(
    const std::optional<ModelRef>& model, std::vector<float> samples, std::optional<std::string> language,
    std::optional<std::string> prompt, const TakeDecodeConfig& config, transcribe_progress::TakeObserver& observer) {
  const double rate = config.sample_rate < 2 ? 1.0 : static_cast<double>(config.sample_rate);
  const double duration = static_cast<double>(samples.size()) / rate;
  if (samples.empty()) {
    auto text = transcribe_interactive_on(model, std::move(samples), std::move(language), std::move(prompt));
    if (!text) return std::unexpected(std::move(text.error()));
    return DictationTake{std::move(*text), std::nullopt, 1, 0, false, false};
  }

  // The take's time runs from here: a model load the limits query waits for counts.
  const auto started = std::chrono::steady_clock::now();
  auto limits = model ? model_limits_on(model->id, model->path)
                      : leased_on<ModelLimits>(std::nullopt, false, limits_op());
  if (!limits) return std::unexpected(std::move(limits.error()));
  std::optional<SpeechSpans> take_spans;
  const SpeechOfTake spans_of_take = [&]() -> const SpeechSpans& {
    if (!take_spans)
      take_spans = config.speech ? speech_spans_of(samples, config.sample_rate, *config.speech) : SpeechSpans{};
    return *take_spans;
  };

  // A take longer than the model decodes whole is never given to it in one pass.
  auto windows = plan_take(duration, *limits, config, spans_of_take);
  if (!windows) return std::unexpected(std::move(windows.error()));
  if (windows->size() < 2) {
    auto whole = decode_in_one_pass(*this, model, samples, language, prompt, config, duration);
    if (!whole) return std::unexpected(std::move(whole.error()));
    if (*whole) return std::move(**whole);
    windows = long_audio::windows_from_boundaries(
        {0.0, duration}, {long_audio::BoundaryKind::Edge, long_audio::BoundaryKind::Edge}, config.chunking, 0);
  }

  observer.planned(windows->size());
  // The whole take keeps meeting work away, not just each window.
  PendingDictation pending(*this);
  WindowDecoder decoder{samples,
                        rate,
                        fit_chunking(config.chunking, *limits).overlap_seconds,
                        config.chunking.min_silence_seconds,
                        spans_of_take,
                        [this] { return user_cancel_requested(); },
                        piece_decoder(*this, model, samples, language, prompt, config.early)};
  auto run = decode_windows(decoder, *windows, decode_timeout(), started, observer);
  if (!run) return std::unexpected(std::move(run.error()));
  return assemble_take(std::move(*run), config);
}

}  // namespace transcription
