#pragma once
// The system's sound server as the capture path needs it: the default output's mute
// and volume, earcon playback, and notices that the input device or its format changed.
//
// On Linux this is PulseAudio. Without a reachable server every call fails soft: reads
// give nothing, writes give false, and playback does nothing.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace platform::sysout {

// What changed on the input side.
enum class InputEvent { DefaultInputDevice, StreamFormat, NominalSampleRate };

class OutputControl {
 public:
  virtual ~OutputControl() = default;
  // The default output device (sink index), or nothing.
  virtual std::optional<std::uint32_t> default_output() = 0;
  // The device's name, which, unlike its index, stays the same when the server restarts
  // or the device comes back; nothing when there is no such device.
  virtual std::optional<std::string> output_name(std::uint32_t device) = 0;
  // The device that now carries `name`, or nothing.
  virtual std::optional<std::uint32_t> output_named(const std::string& name) = 0;
  // The device's mute state; nothing when it has no mute control or cannot be read.
  virtual std::optional<bool> muted(std::uint32_t device) = 0;
  // The device's volume scalar 0..1; nothing when it cannot be read.
  virtual std::optional<float> volume(std::uint32_t device) = 0;
  virtual bool set_muted(std::uint32_t device, bool muted) = 0;
  virtual bool set_volume(std::uint32_t device, float volume) = 0;
  // Plays a complete 16-bit PCM WAV file and returns when it has played; false when
  // it could not be played.
  virtual bool play_wav(std::span<const std::uint8_t> wav) = 0;
  // Installs the handler of input changes (replacing any); false when notices are
  // unavailable. The handler runs on the server's notification thread.
  virtual bool watch_input(std::function<void(InputEvent)> handler) = 0;
  virtual void unwatch_input() = 0;
};

// PulseAudio, connected lazily; nothing is started until the first call.
std::shared_ptr<OutputControl> make_pulse_output();

}  // namespace platform::sysout
