#include "meetings/syscapture.h"

#include <cmath>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "base/timefmt.h"

namespace meetings::syscapture {

std::string_view stage_text(OpenStage stage) {
  switch (stage) {
    case OpenStage::CreateTap: return "AudioHardwareCreateProcessTap";
    case OpenStage::TapUid: return "kAudioTapPropertyUID";
    case OpenStage::TapFormat: return "kAudioTapPropertyFormat";
    case OpenStage::BindRing: return "bind kAudioTapPropertyFormat to the capture ring";
    case OpenStage::DefaultOutput: return "kAudioHardwarePropertyDefaultOutputDevice";
    case OpenStage::CreateAggregate: return "AudioHardwareCreateAggregateDevice";
    case OpenStage::CreateIoProc: return "AudioDeviceCreateIOProcIDWithBlock";
    case OpenStage::Start: return "AudioDeviceStart";
  }
  return "";
}

std::string_view teardown_step_text(std::uint8_t code) {
  switch (code) {
    case kStepStop: return "AudioDeviceStop";
    case kStepDestroyIoProc: return "AudioDeviceDestroyIOProcID";
    case kStepDestroyAggregate: return "AudioHardwareDestroyAggregateDevice";
    case kStepDestroyTap: return "AudioHardwareDestroyProcessTap";
    default: return "";
  }
}

std::string status_code_text(std::int32_t status) {
  auto u = static_cast<std::uint32_t>(status);
  char c[4];
  bool printable = true;
  for (int i = 0; i < 4; ++i) {
    auto b = static_cast<unsigned char>((u >> (24 - 8 * i)) & 0xff);
    printable = printable && b >= 32 && b <= 126;
    c[i] = static_cast<char>(b);
  }
  if (printable) return fmt::format("'{}'", std::string_view(c, 4));
  return fmt::format("0x{:08x}", u);
}

TapError TapError::os(OpenStage stage, std::int32_t status) {
  TapError e;
  e.kind = Kind::OsStatus;
  e.stage = stage;
  e.status = status;
  return e;
}
TapError TapError::own_process_unresolved() {
  TapError e;
  e.kind = Kind::OwnProcessUnresolved;
  return e;
}
TapError TapError::panicked(OpenStage stage) {
  TapError e;
  e.kind = Kind::Panicked;
  e.stage = stage;
  return e;
}
TapError TapError::missing_api(std::string symbol) {
  TapError e;
  e.kind = Kind::MissingApi;
  e.symbol = std::move(symbol);
  return e;
}
TapError TapError::format_mismatch(TapFormat tap, TapFormat capture) {
  TapError e;
  e.kind = Kind::FormatMismatch;
  e.tap = tap;
  e.capture = capture;
  return e;
}

std::string TapError::message() const {
  switch (kind) {
    case Kind::OwnProcessUnresolved:
      return "could not resolve Murmel's own audio process object — refusing to build a tap that would record "
             "Murmel itself";
    case Kind::OsStatus:
      return fmt::format("{} failed with OSStatus {} ({})", stage_text(stage), status, status_code_text(status));
    case Kind::Panicked: return fmt::format("panicked during {}", stage_text(stage));
    case Kind::MissingApi:
      return fmt::format(
          "this sound server offers no system-audio capture ({} is not available to the running process) — system "
          "audio capture needs PulseAudio, or PipeWire's PulseAudio server",
          symbol);
    case Kind::FormatMismatch:
      return fmt::format(
          "the tap delivers {} Hz / {} ch but the capture ring stamping its anchors was built for {} Hz / {} ch — "
          "refusing to stamp a sample axis that is wrong by construction",
          tap.sample_rate, tap.channels, capture.sample_rate, capture.channels);
  }
  return "";
}

std::shared_ptr<audio::record::RtCapture> capture_for_format(std::uint32_t sample_rate, std::uint16_t channels) {
  return std::make_shared<audio::record::RtCapture>(sample_rate, channels);
}

void tap_deliver(audio::record::RtCapture& ring, std::atomic<std::uint64_t>& first_ns, const void* data,
                 std::size_t bytes, std::uint64_t now_ns) noexcept {
  // The first callback's time is kept plus one so that 0 can mean "unset".
  std::uint64_t expected = 0;
  first_ns.compare_exchange_strong(expected, now_ns + 1, std::memory_order_acq_rel);
  std::uint64_t first = first_ns.load(std::memory_order_acquire) - 1;
  if (bytes < 4 || !data) return;
  std::size_t samples = bytes / 4;
  samples -= samples % ring.channels;
  audio::record::rt_capture_callback_f32(ring, static_cast<const float*>(data), samples,
                                         now_ns >= first ? now_ns - first : 0);
}

namespace {

TapFormat whole_format(const RawFormat& raw) {
  TapFormat f;
  f.sample_rate = static_cast<std::uint32_t>(std::llround(raw.sample_rate));
  f.channels = static_cast<std::uint16_t>(std::clamp<std::uint32_t>(raw.channels, 1, 65535));
  return f;
}

}  // namespace

std::expected<OpenTap, TapError> open_tap(TapPlatform& platform, std::optional<std::uint32_t> own_process,
                                          std::string_view aggregate_uid, std::string_view aggregate_name) {
  if (!own_process) return std::unexpected(TapError::own_process_unresolved());
  OpenTap open;
  open.aggregate_uid = std::string(aggregate_uid);
  auto fail = [&](TapError e) -> std::expected<OpenTap, TapError> {
    teardown(platform, open.state);
    return std::unexpected(std::move(e));
  };

  std::uint32_t excluded[] = {*own_process};
  auto tap = platform.create_tap(excluded);
  if (!tap) return fail(TapError::os(OpenStage::CreateTap, tap.error()));
  if (*tap == 0) return fail(TapError::os(OpenStage::CreateTap, -1));
  open.state.tap = *tap;

  auto uid = platform.tap_uid(*tap);
  if (!uid) return fail(TapError::os(OpenStage::TapUid, uid.error()));
  open.tap_uid = *uid;

  auto raw = platform.tap_format(*tap);
  if (!raw) return fail(TapError::os(OpenStage::TapFormat, raw.error()));
  if (!std::isfinite(raw->sample_rate) || raw->sample_rate <= 0) return fail(TapError::os(OpenStage::TapFormat, -1));
  open.format = whole_format(*raw);

  auto ring = capture_for_format(open.format.sample_rate, open.format.channels);
  TapFormat ring_format{ring->sample_rate, ring->channels};
  if (ring_format != open.format) return fail(TapError::format_mismatch(open.format, ring_format));
  platform.bind_ring(std::move(ring));

  auto device = platform.default_output_device();
  if (!device) return fail(TapError::os(OpenStage::DefaultOutput, device.error()));
  if (*device == 0) return fail(TapError::os(OpenStage::DefaultOutput, -1));
  auto output_uid = platform.device_uid(*device);
  if (!output_uid) return fail(TapError::os(OpenStage::DefaultOutput, output_uid.error()));

  auto aggregate = platform.create_aggregate(aggregate_uid, aggregate_name, *output_uid, open.tap_uid);
  if (!aggregate) return fail(TapError::os(OpenStage::CreateAggregate, aggregate.error()));
  if (*aggregate == 0) return fail(TapError::os(OpenStage::CreateAggregate, -1));
  open.state.aggregate = *aggregate;

  // A device running without a ring to copy into would lose every buffer it delivers.
  if (!platform.ring()) return fail(TapError::os(OpenStage::CreateIoProc, kPermissionsError));
  auto ioproc = platform.create_ioproc(*aggregate, open.format.channels);
  if (!ioproc) return fail(TapError::os(OpenStage::CreateIoProc, ioproc.error()));
  if (*ioproc == 0) return fail(TapError::os(OpenStage::CreateIoProc, -1));
  open.state.ioproc = *ioproc;

  if (!platform.has_live_ioproc()) return fail(TapError::os(OpenStage::Start, -1));
  if (auto status = platform.start(*aggregate, *ioproc); status != 0)
    return fail(TapError::os(OpenStage::Start, status));
  open.state.started = true;
  return open;
}

std::vector<std::uint8_t> teardown(TapPlatform& platform, OpenState& state) {
  std::vector<std::uint8_t> steps;
  if (state.started && state.aggregate && state.ioproc) {
    if (platform.has_live_ioproc()) platform.stop(*state.aggregate, *state.ioproc);
    steps.push_back(kStepStop);
  }
  state.started = false;
  if (state.ioproc && state.aggregate) {
    platform.destroy_ioproc();
    steps.push_back(kStepDestroyIoProc);
  }
  state.ioproc.reset();
  if (state.aggregate) {
    platform.destroy_aggregate(*state.aggregate);
    steps.push_back(kStepDestroyAggregate);
    state.aggregate.reset();
  }
  if (state.tap) {
    platform.destroy_tap(*state.tap);
    steps.push_back(kStepDestroyTap);
    state.tap.reset();
  }
  return steps;
}

std::string meeting_aggregate_uid() {
  return fmt::format("{}.tap.{}", kReverseDnsPrefix, base::timefmt::uuid_v4());
}
std::string prewarm_aggregate_uid() {
  return fmt::format("{}.prewarm.{}", kReverseDnsPrefix, base::timefmt::uuid_v4());
}

SystemTap::SystemTap(std::unique_ptr<TapPlatform> platform, OpenTap open)
    : platform_(std::move(platform)), open_(std::move(open)) {}

SystemTap::~SystemTap() {
  if (platform_) meetings::syscapture::teardown(*platform_, open_.state);
}

std::vector<std::uint8_t> SystemTap::teardown() {
  if (!platform_) return {};
  return meetings::syscapture::teardown(*platform_, open_.state);
}

std::expected<SystemTap, TapError> start_tap_on(std::unique_ptr<TapPlatform> platform,
                                                std::optional<std::uint32_t> own_process) {
  auto open = open_tap(*platform, own_process, meeting_aggregate_uid(), kMeetingAggregateName);
  if (!open) return std::unexpected(open.error());
  const auto& ring = platform->ring();
  TapFormat bound = ring ? TapFormat{ring->sample_rate, ring->channels} : TapFormat{0, 0};
  if (!ring || bound != open->format) {
    teardown(*platform, open->state);
    return std::unexpected(TapError::format_mismatch(open->format, bound));
  }
  return SystemTap(std::move(platform), std::move(*open));
}

PrewarmOutcome prewarm_on(TapPlatform& platform, std::optional<std::uint32_t> own_process,
                          std::chrono::nanoseconds listen) {
  PrewarmOutcome out;
  auto open = open_tap(platform, own_process, prewarm_aggregate_uid(), kPrewarmAggregateName);
  if (!open) {
    out.error = open.error();
  } else {
    std::this_thread::sleep_for(listen);
    teardown(platform, open->state);
    out.opened = true;
  }
  if (const auto& ring = platform.ring()) {
    std::vector<audio::record::CaptureStamp> stamps;
    std::vector<float> samples;
    ring->stamps.pop_all(stamps);
    ring->samples.pop_all(samples);
    std::size_t at = 0;
    for (const auto& s : stamps) {
      std::size_t end = std::min(samples.size(), at + static_cast<std::size_t>(s.frames) * ring->channels);
      for (std::size_t i = at; i < end && !out.heard; ++i) out.heard = samples[i] != 0.0f;
      at = end;
    }
  }
  return out;
}

}  // namespace meetings::syscapture
