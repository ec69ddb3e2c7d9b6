#include "transcription/pause_split.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/logging.h"
#include "base/text.h"

namespace transcription {

namespace {

constexpr std::string_view kTarget = "murmel::transcription";

std::size_t at(double seconds, double rate, std::size_t count) { return sample_at(seconds, rate, count); }

}  // namespace

std::vector<Stretch> speech_stretches(const SpeechSpans& spans, std::size_t count, double rate,
                                      const PauseRule& rule) {
  const std::vector<Stretch> whole{{0, count}};
  if (count == 0 || !(rate > 0.0)) return whole;
  const double duration = static_cast<double>(count) / rate;
  SpeechSpans speech;
  for (auto [a, b] : spans) {
    a = std::max(a, 0.0);
    b = std::min(b, duration);
    if (b > a) speech.emplace_back(a, b);  // also drops NaN
  }
  if (speech.empty()) return whole;
  std::stable_sort(speech.begin(), speech.end(), [](const auto& x, const auto& y) { return x.first < y.first; });

  // Runs of speech whose inner pauses are all shorter than a long pause.
  SpeechSpans runs{speech.front()};
  for (const auto& [a, b] : speech) {
    if (a - runs.back().second >= rule.long_pause_seconds)
      runs.emplace_back(a, b);
    else
      runs.back().second = std::max(runs.back().second, b);
  }
  const bool quiet_start = runs.front().first >= rule.long_pause_seconds;
  const bool quiet_end = duration - runs.back().second >= rule.long_pause_seconds;
  if (runs.size() == 1 && !quiet_start && !quiet_end) return whole;

  std::vector<Stretch> out;
  for (const auto& [a, b] : runs) {
    const std::size_t lo = std::max(at(a - rule.margin_seconds, rate, count), out.empty() ? 0 : out.back().end);
    const std::size_t hi = at(b + rule.margin_seconds, rate, count);
    if (hi > lo) out.push_back({lo, hi});
  }
  return out.empty() ? whole : out;
}

std::optional<double> recheck_cut(const SpeechSpans& spans, double begin, double end, const PauseRule& rule) {
  SpeechSpans inside;
  for (auto [a, b] : spans) {
    a = std::max(a, begin);
    b = std::min(b, end);
    if (b > a) inside.emplace_back(a, b);
  }
  std::stable_sort(inside.begin(), inside.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::optional<double> cut;
  double longest = 0.0;
  double reached = inside.empty() ? begin : inside.front().second;
  for (std::size_t i = 1; i < inside.size(); ++i) {
    const double gap = inside[i].first - reached;
    const double mid = reached + gap / 2.0;
    if (gap >= rule.recheck_pause_seconds && gap > longest && mid - begin >= rule.recheck_min_seconds &&
        end - mid >= rule.recheck_min_seconds) {
      longest = gap;
      cut = mid;
    }
    reached = std::max(reached, inside[i].second);
  }
  return cut;
}

bool text_ended_early(std::size_t words, const SpeechSpans& spans, double begin, double end, const PauseRule& rule) {
  double speech = 0.0;
  for (const auto& [a, b] : spans) speech += std::max(0.0, std::min(b, end) - std::max(a, begin));
  return static_cast<double>(words) < rule.suspect_words_per_second * speech;
}

namespace {

std::string_view text_of(const std::string& t) { return t; }
std::string_view text_of(const asr_engine::TimedTranscript& t) { return t.text; }

void shift(std::vector<asr_engine::TimedSpan>& spans, double by) {
  for (auto& s : spans) {
    s.start_seconds += by;
    s.end_seconds += by;
  }
}

class PauseSplitting final : public Transcriber {
 public:
  PauseSplitting(std::unique_ptr<Transcriber> engine, PauseDetector detector, PauseRule rule)
      : engine_(std::move(engine)), detector_(std::move(detector)), rule_(rule) {}

  std::expected<std::string, std::string> transcribe(std::span<const float> samples,
                                                     const std::optional<std::string>& language,
                                                     const std::optional<std::string>& prompt) override {
    return each_stretch<std::string>(
        samples, [&](std::span<const float> piece) { return engine_->transcribe(piece, language, prompt); },
        [](std::string& text, std::string piece, double) { append(text, piece); });
  }

  std::expected<asr_engine::TimedTranscript, std::string> transcribe_timed(
      std::span<const float> samples, const std::optional<std::string>& language,
      const std::optional<std::string>& prompt) override {
    return each_stretch<asr_engine::TimedTranscript>(
        samples, [&](std::span<const float> piece) { return engine_->transcribe_timed(piece, language, prompt); },
        [](asr_engine::TimedTranscript& joined, asr_engine::TimedTranscript piece, double offset) {
          shift(piece.segments, offset);
          shift(piece.words, offset);
          append(joined.text, piece.text);
          joined.segments.insert(joined.segments.end(), piece.segments.begin(), piece.segments.end());
          joined.words.insert(joined.words.end(), piece.words.begin(), piece.words.end());
          // A stretch that heard nothing places nothing; the others say how finely they do.
          if (joined.kind == asr_engine::TimedKind::None) joined.kind = piece.kind;
        });
  }

  CancelHandle cancel_handle() override { return engine_->cancel_handle(); }
  void reset_cancel() override { engine_->reset_cancel(); }
  std::optional<languages::LanguageSupport> language_support() override { return engine_->language_support(); }
  std::optional<std::string> last_detected_language() override { return engine_->last_detected_language(); }
  std::optional<double> max_audio_seconds() override { return engine_->max_audio_seconds(); }
  const Transcriber& inner() const { return *engine_; }

 private:
  static constexpr double kRate = 16000.0;
  // Halving a piece whose text ended early goes no deeper than this (at most 2^n passes).
  static constexpr int kMaxRecheckDepth = 3;
  // The halves replace the first text only with this many more words (or a tenth more).
  static constexpr std::size_t kRecheckMinGain = 3;

  static void append(std::string& text, std::string_view piece) {
    const auto first = piece.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return;
    piece = piece.substr(first, piece.find_last_not_of(" \t\r\n") - first + 1);
    if (!text.empty()) text += ' ';
    text += piece;
  }

  // `decode` over the whole pass when it has no long pause, else over each stretch in
  // turn, `join`ed with the stretch's start in seconds; the first failing stretch fails
  // the pass.
  template <class T, class Decode, class Join>
  std::expected<T, std::string> each_stretch(std::span<const float> samples, Decode decode, Join join) {
    SpeechSpans spans;
    const auto stretches = stretches_of(samples, spans);
    if (stretches.size() == 1 && stretches[0] == Stretch{0, samples.size()})
      return checked<T>(samples, 0, samples.size(), spans, decode, join, 0);
    T joined{};
    for (const auto& s : stretches) {
      auto piece = checked<T>(samples, s.begin, s.end, spans, decode, join, 0);
      if (!piece) return piece;
      join(joined, std::move(*piece), static_cast<double>(s.begin) / kRate);
    }
    return joined;
  }

  // Samples [lo, hi) of the pass decoded, with their times from `lo`. A text far too
  // short for the piece's speech (`spans`, seconds of the pass) is checked by decoding
  // the piece again in halves cut in its longest pause; their joined text is kept when
  // it holds clearly more words. A half that fails leaves the first text standing.
  template <class T, class Decode, class Join>
  std::expected<T, std::string> checked(std::span<const float> samples, std::size_t lo, std::size_t hi,
                                        const SpeechSpans& spans, Decode& decode, Join& join, int depth) {
    auto first = opened_at_speech<T>(samples, lo, hi, spans, decode, join);
    if (!first || spans.empty() || depth >= kMaxRecheckDepth) return first;
    const double begin = static_cast<double>(lo) / kRate, end = static_cast<double>(hi) / kRate;
    const std::size_t words = base::text::word_count(text_of(*first));
    if (!text_ended_early(words, spans, begin, end, rule_)) return first;
    const auto cut = recheck_cut(spans, begin, end, rule_);
    if (!cut) return first;
    const std::size_t mid = sample_at(*cut, kRate, hi);
    auto head = checked<T>(samples, lo, mid, spans, decode, join, depth + 1);
    if (!head) return first;
    auto tail = checked<T>(samples, mid, hi, spans, decode, join, depth + 1);
    if (!tail) return first;
    T halves{};
    join(halves, std::move(*head), 0.0);
    join(halves, std::move(*tail), static_cast<double>(mid - lo) / kRate);
    const std::size_t more = base::text::word_count(text_of(halves));
    if (more < words + std::max<std::size_t>(kRecheckMinGain, words / 10)) return first;
    base::logging::info(kTarget,
                        "piece {:.1f}s–{:.1f}s ended its text early ({} words) — decoded again in halves at "
                        "{:.1f}s: {} words",
                        begin, end, words, *cut, more);
    return halves;
  }

  // Samples [lo, hi) decoded, with their times from `lo`; from the first speech less the
  // margin when a silence longer than the rule's lead-in opens them.
  template <class T, class Decode, class Join>
  std::expected<T, std::string> opened_at_speech(std::span<const float> samples, std::size_t lo, std::size_t hi,
                                                 const SpeechSpans& spans, Decode& decode, Join& join) {
    const double begin = static_cast<double>(lo) / kRate, end = static_cast<double>(hi) / kRate;
    std::optional<double> speech;
    for (const auto& [a, b] : spans) {
      if (b <= begin || a >= end) continue;
      const double heard = std::max(a, begin);
      speech = speech ? std::min(*speech, heard) : heard;
    }
    std::size_t from = lo;
    if (speech && *speech - begin >= rule_.lead_in_seconds)
      from = std::clamp(sample_at(*speech - rule_.margin_seconds, kRate, hi), lo, hi);
    if (from == lo || from >= hi) return decode(samples.subspan(lo, hi - lo));
    auto piece = decode(samples.subspan(from, hi - from));
    if (!piece) return piece;
    T placed{};
    join(placed, std::move(*piece), static_cast<double>(from - lo) / kRate);
    return placed;
  }

  // The stretches of the pass, and in `spans` the speech found in it (none for a pass
  // too short to look at).
  std::vector<Stretch> stretches_of(std::span<const float> samples, SpeechSpans& spans) {
    // A pass no longer than the lead-in can neither open with too long a silence nor
    // hold a long pause between speech.
    if (static_cast<double>(samples.size()) <= rule_.lead_in_seconds * kRate) return {{0, samples.size()}};
    std::shared_ptr<audio::vad::ZuzezActivity> detector = detector_ ? detector_() : nullptr;
    if (detector) {
      spans = speech_spans_of(samples, static_cast<std::uint32_t>(kRate), *detector);
    } else {
      LoudnessActivity loudness(static_cast<std::uint32_t>(kRate));
      spans = loudness.voiced_spans(samples).value_or(SpeechSpans{});
    }
    auto stretches = speech_stretches(spans, samples.size(), kRate, rule_);
    if (stretches.size() > 1 || stretches[0] != Stretch{0, samples.size()})
      base::logging::debug(kTarget, "pass of {:.1f}s decoded as {} stretch(es) of speech between its long pauses",
                           static_cast<double>(samples.size()) / kRate, stretches.size());
    return stretches;
  }

  std::unique_ptr<Transcriber> engine_;
  PauseDetector detector_;
  PauseRule rule_;
};

}  // namespace

std::unique_ptr<Transcriber> split_at_pauses(std::unique_ptr<Transcriber> engine, PauseDetector detector,
                                             PauseRule rule) {
  return std::make_unique<PauseSplitting>(std::move(engine), std::move(detector), rule);
}

const Transcriber& unwrapped(const Transcriber& engine) {
  const auto* split = dynamic_cast<const PauseSplitting*>(&engine);
  return split ? split->inner() : engine;
}

Loader pause_splitting(Loader inner, PauseDetector detector, PauseRule rule) {
  return [inner = std::move(inner), detector = std::move(detector),
          rule](const std::filesystem::path& model_path) -> std::expected<std::unique_ptr<Transcriber>, std::string> {
    auto engine = inner(model_path);
    if (!engine) return std::unexpected(std::move(engine.error()));
    return split_at_pauses(std::move(*engine), detector, rule);
  };
}

}  // namespace transcription
