#include "audio/input_format.h"

#include <ctime>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace audio::input_format {

std::string_view source_text(Source source) {
  switch (source) {
    case Source::DefaultInputDevice: return "default_input_device";
    case Source::StreamFormat: return "stream_format";
    case Source::NominalSampleRate: return "nominal_sample_rate";
    case Source::Watchdog: return "watchdog";
  }
  return "watchdog";
}

std::uint32_t event_code(platform::sysout::InputEvent event) {
  return static_cast<std::uint32_t>(event) + 1;
}

Source source_of(std::uint32_t code) {
  switch (code) {
    case 1: return Source::DefaultInputDevice;
    case 2: return Source::StreamFormat;
    case 3: return Source::NominalSampleRate;
    default: return Source::Watchdog;
  }
}

namespace {
std::mutex g_mu;
std::shared_ptr<platform::sysout::OutputControl> g_control;
bool g_armed = false;
}  // namespace

void set_notice_source(std::shared_ptr<platform::sysout::OutputControl> control) {
  std::lock_guard lock(g_mu);
  if (g_armed && g_control) g_control->unwatch_input();
  g_armed = false;
  g_control = std::move(control);
}

bool arm_listeners() {
  std::lock_guard lock(g_mu);
  if (!g_control) return false;
  if (g_armed) return true;
  // The notice thread only stores into the pending cell.
  g_armed = g_control->watch_input(
      [](platform::sysout::InputEvent e) { LAST_EVENT.store(event_code(e), std::memory_order_release); });
  return g_armed;
}

void disarm_listeners() {
  std::lock_guard lock(g_mu);
  if (g_armed && g_control) g_control->unwatch_input();
  g_armed = false;
}

std::uint64_t host_time_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::string DeviceChangeMarker::to_json() const {
  // nlohmann's default object keeps keys sorted, which is the order the line needs.
  nlohmann::json j = {
      {"from_channels", from_channels},
      {"from_device", from_device},
      {"from_sample_rate", from_sample_rate},
      {"host_time", host_time},
      {"kind", "device_change"},
      {"output_sample_index", output_sample_index},
      {"segment_index", segment_index},
      {"source", source_text(source)},
      {"to_channels", to_channels},
      {"to_device", to_device},
      {"to_sample_rate", to_sample_rate},
      {"version", 1},
  };
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

double Changed::ratio() const {
  if (new_rate == 0 || output_rate == 0) return 1.0;
  return static_cast<double>(new_rate) / static_cast<double>(output_rate);
}

Outcome InputFormatWatch::observe(const Reading& r) {
  if (r.sample_rate == 0 || r.channels == 0) return Ignored{"the OS reported a zero rate or channel count"};
  if (r.device == device && r.sample_rate == sample_rate && r.channels == channels) return Unchanged{};
  ++segments;
  DeviceChangeMarker m{device, r.device, r.host_time, r.output_sample_index, sample_rate, channels,
                       r.sample_rate, r.channels, segments, r.source};
  device = r.device;
  sample_rate = r.sample_rate;
  channels = r.channels;
  return Changed{std::move(m), r.sample_rate, output_rate};
}

std::string change_line(const Changed& c) {
  const auto& m = c.marker;
  return fmt::format(
      "MV92 watchdog: input format changed ({} {}Hz/{}ch → {} {}Hz/{}ch, source={}) — segment {} opens at output "
      "sample {}, new resample ratio {:.4f}",
      m.from_device, m.from_sample_rate, m.from_channels, m.to_device, m.to_sample_rate, m.to_channels,
      source_text(m.source), m.segment_index, m.output_sample_index, c.ratio());
}

}  // namespace audio::input_format
