#pragma once
// The short sounds that mark a dictation take (start, stop, paste, achievement), and
// the start of a take's sound handling: the start chime, then muting the output.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "audio/capture_worker.h"
#include "audio/sysaudio.h"

namespace audio::earcons {

enum class Earcon { Start, Stop, Paste, Achievement };
std::string_view earcon_name(Earcon earcon);

// The embedded sound: a complete 16-bit mono 44.1 kHz WAV file.
std::span<const std::uint8_t> wav_bytes(Earcon earcon);
// Its length in whole milliseconds.
std::uint32_t duration_ms(Earcon earcon);

class EarconSink {
 public:
  virtual ~EarconSink() = default;
  virtual void play(Earcon earcon) = 0;
};

// Plays each earcon on its own short thread "murmel-earcon" and returns at once.
class SystemSink final : public EarconSink {
 public:
  void play(Earcon earcon) override;
};

namespace imp {
// Plays on the calling thread; the duration in milliseconds, nothing when the sound
// could not be played.
std::optional<std::uint32_t> play(Earcon earcon);
}  // namespace imp

// At a take's start: the start chime for a plain dictation when earcons are on (the
// caller waits at most 260 ms for it), then the output muted when asked for and the
// take is not part of a meeting. Gives what muting changed.
std::optional<sysaudio::SavedOutput> start_take(bool earcons_on, bool mute_while_dictating,
                                                meeting::TakeContext context);

}  // namespace audio::earcons
