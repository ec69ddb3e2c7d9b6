#pragma once
// The timed result of one decode: the text plus the spans (segments, words) the engine
// placed in time. Header-only so that meeting processing can carry these values
// without linking the speech engine.
#include <string>
#include <string_view>
#include <vector>

namespace asr_engine {

// Granularity of a timed result, in the order the engine reports it.
enum class TimedKind { None, Segment, Word, Token };

inline std::string_view timed_kind_name(TimedKind kind) {
  switch (kind) {
    case TimedKind::None: return "none";
    case TimedKind::Segment: return "segment";
    case TimedKind::Word: return "word";
    case TimedKind::Token: return "token";
  }
  return "none";
}

// One piece of text with its start and end, in seconds of the decoded samples.
struct TimedSpan {
  double start_seconds = 0.0;
  double end_seconds = 0.0;
  std::string text;

  bool operator==(const TimedSpan&) const = default;
};

struct TimedTranscript {
  std::string text;
  std::vector<TimedSpan> segments;
  std::vector<TimedSpan> words;
  TimedKind kind = TimedKind::None;
};

}  // namespace asr_engine
