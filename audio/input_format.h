#pragma once
// Noticing that the microphone's device or format changed under a running stream, and
// the device-change marker written into the take's journal when it does.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/output_control.h"

namespace audio::input_format {

// What a reading was taken for.
enum class Source { DefaultInputDevice, StreamFormat, NominalSampleRate, Watchdog };
// "default_input_device", "stream_format", "nominal_sample_rate", "watchdog".
std::string_view source_text(Source source);

// The pending change notice: 0 when none, else the code of the last event seen
// (`event_code`). Survives across streams.
inline std::atomic<std::uint32_t> LAST_EVENT{0};
std::uint32_t event_code(platform::sysout::InputEvent event);
// The source a pending code stands for; unknown codes are a watchdog reading.
Source source_of(std::uint32_t code);

// The server whose input notices are listened to (none: listeners are unavailable).
void set_notice_source(std::shared_ptr<platform::sysout::OutputControl> control);
// True when change notices are installed.
bool arm_listeners();
void disarm_listeners();

// The raw host clock (CLOCK_MONOTONIC_RAW) in nanoseconds.
std::uint64_t host_time_now();

struct DeviceChangeMarker {
  std::string from_device;
  std::string to_device;
  std::uint64_t host_time = 0;
  std::uint64_t output_sample_index = 0;
  std::uint32_t from_sample_rate = 0;
  std::uint16_t from_channels = 0;
  std::uint32_t to_sample_rate = 0;
  std::uint16_t to_channels = 0;
  std::uint32_t segment_index = 0;
  Source source = Source::Watchdog;

  // One compact JSON object, keys in alphabetical order, "kind":"device_change", "version":1.
  std::string to_json() const;
};

struct Reading {
  std::string device;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint64_t host_time = 0;
  std::uint64_t output_sample_index = 0;
  Source source = Source::Watchdog;
};

struct Unchanged {};
struct Ignored {
  std::string reason;
};
struct Changed {
  DeviceChangeMarker marker;
  std::uint32_t new_rate = 0;
  std::uint32_t output_rate = 0;
  // new rate ÷ output rate, 1.0 when either is 0.
  double ratio() const;
};
using Outcome = std::variant<Unchanged, Ignored, Changed>;

// What the stream was opened on, and how many changes it has seen.
struct InputFormatWatch {
  std::string device;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint32_t segments = 0;
  std::uint32_t output_rate = 16000;

  Outcome observe(const Reading& reading);
};

// The warning line of a change.
std::string change_line(const Changed& change);

}  // namespace audio::input_format
