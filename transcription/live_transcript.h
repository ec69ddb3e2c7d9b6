#pragma once
// The rolling preview of a recording meeting: every 10 s the newest audio of each
// track is read from the track's spill file, decoded by whatever engine is already
// resident (never loading one), and the last four lines per track are pushed to the
// page as "meeting:live". Dictation always wins: while one records or waits for the
// engine, the tick is skipped.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/events.h"
#include "transcription/transcription.h"

namespace transcription::live_transcript {

inline constexpr std::size_t kTailSamples = 192'000;  // 12 s
inline constexpr std::size_t kMinNewSamples = 32'000;  // 2 s
inline constexpr float kSilenceRms = 0.004f;
inline constexpr std::size_t kMaxLines = 4;

struct TrackTail {
  std::deque<std::string> lines;  // oldest first
  std::uint64_t read_pos = 0;     // bytes of the spill file consumed
};

struct SpillTail {
  std::vector<float> samples;
  std::uint64_t end = 0;  // the file's length, rounded down to whole samples
};

// The samples after `start` (at most the newest `max_samples`) of a raw 16-bit spill.
std::expected<SpillTail, std::string> read_spill_tail(const std::filesystem::path& path, std::uint64_t start,
                                                      std::size_t max_samples);

struct Decoded {
  enum class Kind { Text, Busy, Error } kind = Kind::Busy;
  std::string text;  // the text, or the error
};

class LiveDecoder {
 public:
  virtual ~LiveDecoder() = default;
  virtual Decoded decode(std::vector<float> samples) = 0;
};

// The resident engine, borrowed only when it sits idle in its slot.
class WarmEngineLive final : public LiveDecoder {
 public:
  explicit WarmEngineLive(transcription::TranscriptionManager manager) : manager_(std::move(manager)) {}
  Decoded decode(std::vector<float> samples) override;

 private:
  transcription::TranscriptionManager manager_;
};

struct TickOutcome {
  enum class Kind { Decoded, Yielded, Failed } kind = Kind::Decoded;
  std::size_t tracks_with_text = 0;
  std::string error;
};

struct LiveState {
  std::vector<std::filesystem::path> paths;
  std::vector<TrackTail> tails;

  explicit LiveState(std::vector<std::filesystem::path> spill_paths);
  TickOutcome tick(LiveDecoder& decoder, const std::function<bool()>& stop);
  // {"recording":…,"tracks":[{"track":i,"speaker":…,"lines":[…]}…]}
  nlohmann::ordered_json snapshot(bool recording) const;
};

struct LiveTiming {
  std::chrono::milliseconds tick{10'000};
  std::chrono::milliseconds poll{250};
};

// Starts "tv-live-transcript" for the meeting now recording, if any and if no preview
// runs yet.
void spawn(std::shared_ptr<base::events::Emitter> emitter, transcription::TranscriptionManager manager);
// The same with the decoder, the dictation demand and the clock given (tests).
void spawn_with(std::shared_ptr<base::events::Emitter> emitter, std::shared_ptr<LiveDecoder> decoder,
                std::function<bool()> dictation_demand, LiveTiming timing);

// Whether a preview thread is running.
bool running();
// Ticks given up to dictation since the process started.
std::uint64_t yields();

}  // namespace transcription::live_transcript
