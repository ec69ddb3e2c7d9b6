#pragma once
// The capture worker "tv-capture": the one thread that owns the microphone stream. It
// opens the stream on first demand, keeps it warm between takes, lends it to a running
// meeting, follows device and format changes by reopening in place, and closes it
// after a minute without use so the microphone indicator goes off. Everything else
// talks to it through commands; it runs them one at a time.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "audio/consumer.h"
#include "audio/input_format.h"
#include "audio/stream_dsp.h"
#include "platform/audio_input.h"

namespace audio::capture_level {
// The live input level 0..1000: written by the consumer, reset at arm and stop.
inline std::atomic<std::uint32_t> LEVEL{0};
}  // namespace audio::capture_level

namespace audio::meeting {
enum class TakeContext { Dictation, Meeting, DictationDuringMeeting };
std::string_view take_context_name(TakeContext context);
// `DictationDuringMeeting` while a meeting capture is registered, else `Dictation`.
TakeContext take_context();
}  // namespace audio::meeting

namespace audio::record {

// User-facing microphone texts go through here so the running bundle's name can
// replace the product word; this build's bundle carries the product name itself.
std::string named(std::string text);

std::string no_microphone_text();
std::string no_samples_text();

struct StreamFormat {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

// A one-shot reply. The caller waits with its own time-out; a reply sent after the
// caller gave up is handed back to the sender instead of being delivered.
template <class T>
class Reply {
 public:
  Reply() : s_(std::make_shared<State>()) {}
  // Delivers; gives the value back when the caller stopped waiting.
  std::optional<T> send(T value) const {
    std::lock_guard lock(s_->mu);
    if (s_->abandoned) return value;
    s_->value = std::move(value);
    s_->cv.notify_all();
    return std::nullopt;
  }
  // Nothing when no reply came in time (the reply is then refused). `gone` is set when
  // the command was dropped unanswered, which ends the wait at once.
  std::optional<T> wait(std::chrono::milliseconds timeout, bool* gone = nullptr) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(s_->mu);
    bool dropped = false;
    while (!s_->value && std::chrono::steady_clock::now() < deadline) {
      // Only this waiter still holds the state: no one is left to answer.
      if (s_.use_count() == 1) {
        dropped = true;
        break;
      }
      s_->cv.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
    }
    if (!s_->value) {
      s_->abandoned = true;
      if (gone) *gone = dropped;
      return std::nullopt;
    }
    return std::move(*s_->value);
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
    bool abandoned = false;
  };
  std::shared_ptr<State> s_;
};

struct ArmCmd {
  Reply<std::expected<void, std::string>> reply;
  std::optional<CaptureJournal> journal;
  std::optional<SpillWriter> spill;
  // The key press: the take starts there (up to `TakeWindow::kPreRoll` before the arm)
  // rather than when the arm reached the worker. None starts it at the arm.
  std::optional<std::chrono::steady_clock::time_point> pressed;
  // What the take's stream prepares while it records; none leaves it all to the stop.
  std::shared_ptr<TakePrep> prep;
  // Set before the reply: how long before the arm the take's first frame was heard.
  std::shared_ptr<std::atomic<std::int64_t>> started_ms_before = std::make_shared<std::atomic<std::int64_t>>(0);
};
struct StopCmd {
  Reply<std::expected<CapturedAudio, std::string>> reply;
};
struct HoldCmd {
  Reply<std::expected<StreamFormat, std::string>> reply;
};
struct ReleaseCmd {};
// The push-to-talk key went down: the stream opens now (or stays warm), before it is
// known whether a take follows, so the take that does hears from the press on.
struct OpenCmd {};
using CaptureCmd = std::variant<ArmCmd, StopCmd, HoldCmd, ReleaseCmd, OpenCmd>;

// What the worker needs from outside: the input library and its clock and limits,
// injectable so tests run minutes of worker time in milliseconds.
struct CaptureEnv {
  std::shared_ptr<platform::audio_in::AudioInput> input;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::chrono::milliseconds tick{5000};
  std::chrono::milliseconds idle_limit{60'000};
  std::chrono::milliseconds watchdog_period{60'000};
  std::chrono::milliseconds drain_limit{500};
};

// The device and its default configuration from the last open (kept between opens).
struct CachedInputConfig {
  std::string name;
  platform::audio_in::Device device;
  platform::audio_in::InputConfig config;
};

// The open stream, owned by the worker.
struct LiveStream {
  LiveStream() = default;
  LiveStream(const LiveStream&) = delete;
  LiveStream& operator=(const LiveStream&) = delete;
  // The device stream stops first (no more callbacks), then the consumer empties the
  // ring and is joined.
  ~LiveStream();

  std::string device_name;
  input_format::InputFormatWatch watch;
  std::shared_ptr<SharedDsp> dsp;
  std::shared_ptr<TakeWindow> window;
  std::shared_ptr<std::atomic<bool>> device_error;
  std::shared_ptr<RtCapture> capture;
  std::optional<ConsumerHandle> consumer;
  std::unique_ptr<platform::audio_in::InputStream> stream;  // null while a reopen has failed
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  bool armed = false;

  bool take_running() const;
  // Waits (polling every 1 ms, at most `limit`) until the consumer has handed on every
  // sample written to the ring so far.
  void drain_consumer(std::chrono::milliseconds limit = std::chrono::milliseconds(500)) const;
  // 16 kHz samples the current take has produced so far.
  std::uint64_t output_samples() const;
};

// The default input device, or the no-microphone text.
std::expected<platform::audio_in::Device, std::string> default_input_device(platform::audio_in::AudioInput& input);

// A fresh open (without `dsp` and `device_error`) or the reopen path (with them).
std::expected<std::unique_ptr<LiveStream>, std::string> open_stream_into(
    platform::audio_in::AudioInput& input, std::optional<CachedInputConfig>& cache,
    std::shared_ptr<SharedDsp> dsp = nullptr, std::shared_ptr<std::atomic<bool>> device_error = nullptr);

// Replaces the live stream's device stream in place, keeping its DSP and error flag.
void reopen_after_change(platform::audio_in::AudioInput& input, LiveStream& live,
                         std::optional<CachedInputConfig>& cache, std::optional<StreamFormat> new_format,
                         std::chrono::milliseconds drain_limit);

// The worker and its command queue. The worker thread starts with the first command
// and ends when the service is dropped (closing the stream).
class CaptureService {
 public:
  explicit CaptureService(CaptureEnv env);
  ~CaptureService();
  CaptureService(const CaptureService&) = delete;
  CaptureService& operator=(const CaptureService&) = delete;

  std::expected<void, std::string> dispatch(CaptureCmd cmd);

  // Arm and wait (3 s by default).
  std::expected<void, std::string> arm(std::optional<CaptureJournal> journal, std::optional<SpillWriter> spill,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(3),
                                       std::optional<std::chrono::steady_clock::time_point> pressed = std::nullopt);
  // Stop and wait (5 s by default). When the reply comes too late its journal and
  // spill file are kept in the recovery folder for the next launch.
  std::expected<CapturedAudio, std::string> stop(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Keeps the stream open for a meeting and gives its format (3 s by default).
  std::expected<StreamFormat, std::string> hold_stream_for_meeting(
      std::chrono::milliseconds timeout = std::chrono::seconds(3));

  struct Queue;

 private:
  CaptureEnv env_;
  std::mutex slot_mu_;
  std::shared_ptr<Queue> queue_;
  std::thread worker_;
};

// The process-wide service (`dispatch` and friends below use it). Installed at start-up;
// when none was installed the machine's own input is used.
void install_capture_service(std::shared_ptr<CaptureService> service);
std::shared_ptr<CaptureService> capture_service();
std::expected<void, std::string> dispatch(CaptureCmd cmd);
std::expected<StreamFormat, std::string> hold_stream_for_meeting();
// Sends `OpenCmd` without waiting; a failure shows at the arm that may follow.
void open_for_press();

// One per take: raised by the take's end, waited for by its level and ceiling thread.
struct StopSignal {
  std::condition_variable cv;
  std::mutex mu;
  bool stopped = false;
  void raise();
  bool wait_stopped(std::chrono::milliseconds timeout);
};

// "24 minutes in — Murmel stops and transcribes at 30:00."
std::string session_cap_warning();

}  // namespace audio::record
