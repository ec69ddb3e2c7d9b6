#pragma once
// The system-audio tap: a record stream on what the machine plays, copied by its read
// callback into a capture ring.
//
// Opening is a fixed sequence of stages; each can fail with the sound server's status,
// and whatever was created before is undone in reverse order. The stage and step names
// are the ones meeting records and logs have always carried. On the sound server they
// stand for: connecting (the tap), finding the default sink's monitor source (its UID)
// and its sample format, binding the ring, reading the default sink (the output
// device), creating the record stream (the aggregate device), installing its read
// callback (the I/O proc) and connecting the stream (start).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/rt_capture.h"

namespace meetings::syscapture {

struct TapFormat {
  std::uint32_t sample_rate = 0;  // Hz, to the nearest whole number
  std::uint16_t channels = 1;     // interleaved, 1..65535
  bool operator==(const TapFormat&) const = default;
};

// Open stages in the order the open performs them.
enum class OpenStage : std::uint8_t {
  CreateTap = 0,
  TapUid = 1,
  TapFormat = 2,
  BindRing = 3,
  DefaultOutput = 4,
  CreateAggregate = 5,
  CreateIoProc = 6,
  Start = 7,
};
// "AudioHardwareCreateProcessTap", "kAudioTapPropertyUID", ... "AudioDeviceStart".
std::string_view stage_text(OpenStage stage);

// Teardown step codes, in the order a teardown does them.
inline constexpr std::uint8_t kStepStop = 0;
inline constexpr std::uint8_t kStepDestroyIoProc = 1;
inline constexpr std::uint8_t kStepDestroyAggregate = 2;
inline constexpr std::uint8_t kStepDestroyTap = 3;
// "AudioDeviceStop", "AudioDeviceDestroyIOProcID", "AudioHardwareDestroyAggregateDevice",
// "AudioHardwareDestroyProcessTap"; "" for another code.
std::string_view teardown_step_text(std::uint8_t code);

// The status a device answers when it refuses to run without a ring to copy into.
inline constexpr std::int32_t kPermissionsError = 0x21686f67;  // '!hog'

// A status as four printable characters between single quotes ('!hog'), else as
// 0x and eight lower-case hex digits (0xffffffff for -1).
std::string status_code_text(std::int32_t status);

struct TapError {
  enum class Kind { OwnProcessUnresolved, OsStatus, Panicked, MissingApi, FormatMismatch };
  Kind kind = Kind::OsStatus;
  OpenStage stage = OpenStage::CreateTap;  // OsStatus, Panicked
  std::int32_t status = 0;                 // OsStatus
  std::string symbol;                      // MissingApi
  TapFormat tap;                           // FormatMismatch
  TapFormat capture;                       // FormatMismatch

  static TapError os(OpenStage stage, std::int32_t status);
  static TapError own_process_unresolved();
  static TapError panicked(OpenStage stage);
  static TapError missing_api(std::string symbol);
  static TapError format_mismatch(TapFormat tap, TapFormat capture);
  // The sentence shown and logged.
  std::string message() const;
};

// A new ring of 384,000 samples and 512 anchors for this format (0 channels as 1).
std::shared_ptr<audio::record::RtCapture> capture_for_format(std::uint32_t sample_rate, std::uint16_t channels);

// The read callback's copy into the ring. `first_ns` holds the first callback's host
// time plus one (0 while unset); `now_ns` is this callback's host time. Under 4 bytes
// nothing is written and no anchor added; otherwise the whole frames of the buffer
// (interleaved 32-bit floats) go to the ring with their time since the first callback.
// Never locks or allocates.
void tap_deliver(audio::record::RtCapture& ring, std::atomic<std::uint64_t>& first_ns, const void* data,
                 std::size_t bytes, std::uint64_t now_ns) noexcept;

// The raw format a source reports before it is taken to whole numbers.
struct RawFormat {
  double sample_rate = 0;
  std::uint32_t channels = 0;
};

// The sound-server operations an open and a teardown drive; a fake stands in for tests.
// Fallible operations answer an object id or the server's status (non-zero).
class TapPlatform {
 public:
  virtual ~TapPlatform() = default;
  virtual std::expected<std::uint32_t, std::int32_t> create_tap(std::span<const std::uint32_t> excluded) = 0;
  virtual std::expected<std::string, std::int32_t> tap_uid(std::uint32_t tap) = 0;
  virtual std::expected<RawFormat, std::int32_t> tap_format(std::uint32_t tap) = 0;
  virtual std::expected<std::uint32_t, std::int32_t> default_output_device() = 0;
  virtual std::expected<std::string, std::int32_t> device_uid(std::uint32_t device) = 0;
  virtual std::expected<std::uint32_t, std::int32_t> create_aggregate(std::string_view uid, std::string_view name,
                                                                      std::string_view output_uid,
                                                                      std::string_view tap_uid) = 0;
  // Installs the callback that copies into the bound ring (`channels` per frame).
  virtual std::expected<std::uint32_t, std::int32_t> create_ioproc(std::uint32_t device, std::uint16_t channels) = 0;
  virtual std::int32_t start(std::uint32_t device, std::uint32_t ioproc) = 0;
  virtual bool has_live_ioproc() const = 0;
  virtual void stop(std::uint32_t device, std::uint32_t ioproc) = 0;
  virtual void destroy_ioproc() = 0;
  virtual void destroy_aggregate(std::uint32_t device) = 0;
  virtual void destroy_tap(std::uint32_t tap) = 0;

  // The ring the callback copies into; kept after a failed open.
  void bind_ring(std::shared_ptr<audio::record::RtCapture> ring) { ring_ = std::move(ring); }
  const std::shared_ptr<audio::record::RtCapture>& ring() const { return ring_; }

 private:
  std::shared_ptr<audio::record::RtCapture> ring_;
};

// What an open has created so far, so exactly that can be undone.
struct OpenState {
  std::optional<std::uint32_t> tap;
  std::optional<std::uint32_t> aggregate;
  std::optional<std::uint32_t> ioproc;
  bool started = false;
};

struct OpenTap {
  OpenState state;
  std::string tap_uid;
  std::string aggregate_uid;
  TapFormat format;
};

// Opens a tap that leaves `own_process` out of what it hears; without one nothing is
// created. On failure everything created is torn down before the error returns.
std::expected<OpenTap, TapError> open_tap(TapPlatform& platform, std::optional<std::uint32_t> own_process,
                                          std::string_view aggregate_uid, std::string_view aggregate_name);

// Undoes what `state` records, clearing it as it goes; answers the step codes done.
std::vector<std::uint8_t> teardown(TapPlatform& platform, OpenState& state);

// The application's reverse-DNS prefix, and the aggregate UIDs built on it:
// "{prefix}.tap.{uuid}" for a meeting, "{prefix}.prewarm.{uuid}" for the probe.
inline constexpr std::string_view kReverseDnsPrefix = "com.orvant.tamrel-zuzez";
std::string meeting_aggregate_uid();
std::string prewarm_aggregate_uid();
inline constexpr std::string_view kMeetingAggregateName = "Murmel meeting capture";
inline constexpr std::string_view kPrewarmAggregateName = "Murmel permission check";

// An open tap with its platform; dropping it tears down whatever is still alive.
class SystemTap {
 public:
  SystemTap(std::unique_ptr<TapPlatform> platform, OpenTap open);
  SystemTap(SystemTap&&) noexcept = default;
  SystemTap& operator=(SystemTap&&) noexcept = delete;
  ~SystemTap();
  // The step codes done; empty on a second call.
  std::vector<std::uint8_t> teardown();
  const std::shared_ptr<audio::record::RtCapture>& ring() const { return platform_->ring(); }
  TapFormat format() const { return open_.format; }
  const OpenTap& open() const { return open_; }

 private:
  std::unique_ptr<TapPlatform> platform_;
  OpenTap open_;
};

// The meeting open over a given platform: the own process as the excluded object,
// then the check that the bound ring matches the tap's format.
std::expected<SystemTap, TapError> start_tap_on(std::unique_ptr<TapPlatform> platform,
                                                std::optional<std::uint32_t> own_process);

struct PrewarmOutcome {
  std::optional<TapError> error;
  bool opened = false;
  bool heard = false;  // some non-zero sample reached the ring
};

// The permission probe over a given platform: open, listen for `listen`, tear down,
// then drain the ring and look for a non-zero sample among what the anchors cover.
PrewarmOutcome prewarm_on(TapPlatform& platform, std::optional<std::uint32_t> own_process,
                          std::chrono::nanoseconds listen);

namespace imp {
// The sound server's platform: a record stream on the default sink's monitor source.
std::unique_ptr<TapPlatform> make_pulse_platform();
// The meeting tap on the sound server. A monitor source hears everything the sink
// plays, this program's own sounds included: there is no way to leave one process out.
std::expected<SystemTap, TapError> start_system_tap();
// The 200 ms probe; blocks for about that long plus the open and teardown.
PrewarmOutcome prewarm_system_audio_permission();
}  // namespace imp

}  // namespace meetings::syscapture
