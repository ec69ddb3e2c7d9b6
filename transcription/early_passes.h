#pragma once
// Decoding a dictation take while it is still being spoken. A take that grows past a
// window is cut on voice exactly as its decode would cut it after the key comes up, so
// the windows whose cut lies well behind the recording can be decoded already; when
// the speaker pauses, the rest of the take is decoded as it would stand if the key came
// up in that pause. What was decoded is kept by the samples it was given: the take's
// decode uses a pass only for the very same samples, language and prompt, so the text
// is the text deciding everything after the key came up gives.
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/voice_activity.h"
#include "transcription/decode_passes.h"
#include "transcription/take_windows.h"
#include "transcription/timed_transcript.h"

namespace transcription {

// Passes decoded before the take's decode asked for them.
class EarlyPasses {
 public:
  void add_text(std::span<const float> samples, const std::optional<std::string>& language,
                const std::optional<std::string>& prompt, std::string text);
  void add_timed(std::span<const float> samples, const std::optional<std::string>& language,
                 const std::optional<std::string>& prompt, asr_engine::TimedTranscript timed);
  std::optional<std::string> text_for(std::span<const float> samples, const std::optional<std::string>& language,
                                      const std::optional<std::string>& prompt);
  std::optional<asr_engine::TimedTranscript> timed_for(std::span<const float> samples,
                                                       const std::optional<std::string>& language,
                                                       const std::optional<std::string>& prompt);
  bool has_text(std::span<const float> samples, const std::optional<std::string>& language,
                const std::optional<std::string>& prompt) const;
  bool has_timed(std::span<const float> samples, const std::optional<std::string>& language,
                 const std::optional<std::string>& prompt) const;
  std::size_t size() const;
  std::size_t used() const;  // passes the take's decode took from here

 private:
  struct Key {
    std::size_t count = 0;
    std::size_t hash = 0;
    bool timed = false;
    std::optional<std::string> language;
    std::optional<std::string> prompt;
    bool operator==(const Key&) const = default;
  };
  struct Entry {
    Key key;
    std::string text;
    asr_engine::TimedTranscript timed;
  };
  static Key key_of(std::span<const float> samples, bool timed, const std::optional<std::string>& language,
                    const std::optional<std::string>& prompt);
  const Entry* find(const Key& key) const;
  void add(Entry entry);
  std::optional<Entry> use(const Key& key);  // counted as used when found

  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  std::size_t used_ = 0;
};

// Speech in a take as its stream's voice detector judged it while it recorded: the take
// begins `from_frame` frames into the stream.
class DecidedSpeech final : public audio::vad::ZuzezActivity {
 public:
  DecidedSpeech(std::vector<bool> stream_voiced, std::size_t from_frame, std::uint32_t rate = 16000)
      : voiced_(std::move(stream_voiced)), from_frame_(from_frame), rate_(rate) {}
  // The spans of a take of `samples.size()` samples (the samples themselves are not read).
  std::expected<std::vector<std::pair<double, double>>, std::string> voiced_spans(
      std::span<const float> samples) override;
  SpeechSpans spans_of_take(std::size_t take_samples) const;

 private:
  std::vector<bool> voiced_;
  std::size_t from_frame_;
  std::uint32_t rate_;
};

// One pass of the take's decode over [from, to) of the take as it would be finished now.
struct EarlyPass {
  std::size_t from = 0;
  std::size_t to = 0;
  bool timed = false;  // a window of a windowed take; else the take in one pass
  bool tail = false;   // holds only if the key comes up in the present pause
  bool operator==(const EarlyPass&) const = default;
};

struct EarlyPlan {
  std::size_t stream_from = 0;  // where the finished take would begin in the stream
  std::vector<EarlyPass> passes;
};

// How far behind the recording a window's cut (or, for a cut on the clock, its search
// region) must lie for the cut to be settled while the speaker goes on.
inline constexpr double kSettledSeconds = 1.0;

// The passes that can be decoded now, from the stream's voice decisions (one per
// `audio::vad::kFrame` samples) over `stream_samples` prepared samples: every window whose cut
// is settled, and while the speaker pauses the rest of the take too. Nothing before the
// take holds speech.
EarlyPlan plan_early_passes(const std::vector<bool>& stream_voiced, std::size_t stream_samples,
                            const ModelLimits& limits, const TakeDecodeConfig& config);

}  // namespace transcription
