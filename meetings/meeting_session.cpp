#include "meetings/meeting_session.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/fsutil.h"
#include "base/logging.h"
#include "base/threads.h"

namespace meetings {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "murmel::meetings::session";
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr auto kDefaultCap = std::chrono::seconds(10'800);
constexpr auto kSilentLimit = std::chrono::seconds(90);
constexpr auto kHardCap = std::chrono::seconds(10'800);
constexpr auto kCapWarning = std::chrono::seconds(9'900);
constexpr std::size_t kQueueDepth = 512;

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Everything the watchdog thread shares with its session.
struct Watch {
  std::shared_ptr<CaptureEnv> env;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<MeetingCapture> capture;
  std::shared_ptr<std::mutex> log_mu;
  std::shared_ptr<TapRebuildLog> log;
  std::shared_ptr<std::mutex> reason_mu;
  std::shared_ptr<std::optional<StopReason>> reason;
  std::chrono::nanoseconds interval;
  GhostStep ghost_step;
};

void watchdog_loop(const Watch& w) {
  bool cap_warned = false;
  while (!w.stop->load()) {
    if (!sleep_unless_stopped(w.interval, *w.stop)) return;
    auto elapsed = w.capture->elapsed();
    auto liveness = w.env->tap_liveness();
    std::uint64_t free = w.env->free_bytes();
    bool failed = w.env->device_failed();
    auto silence = elapsed - std::chrono::milliseconds(w.capture->last_mic_delivery_ms());
    auto thermal = w.env->thermal();

    std::optional<StopReason> stop;
    if (failed) {
      stop = StopReason::of(StopReason::Kind::DeviceFailed);
    } else if (silence >= kSilentLimit) {
      stop = StopReason::of(StopReason::Kind::DeviceSilent);
      stop->silent_seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(silence).count());
    } else if (free < kGiB) {
      stop = StopReason::of(StopReason::Kind::LowDisk);
      stop->free_bytes = free;
    } else if (elapsed >= kHardCap) {
      stop = StopReason::of(StopReason::Kind::Cap);
    } else if (thermal == ThermalLevel::Critical) {
      stop = StopReason::of(StopReason::Kind::ThermalCritical);
    }
    if (stop) {
      base::logging::warn(kTarget, "meeting {}", stop->message());
      {
        std::lock_guard lk(*w.reason_mu);
        *w.reason = *stop;
      }
      w.stop->store(true);
      return;
    }
    if (elapsed >= kCapWarning && !cap_warned) {
      base::logging::warn(kTarget, "meeting approaching the {} cap", format_duration(kHardCap));
      cap_warned = true;
      continue;
    }
    if (liveness && w.ghost_step) {
      TapRebuildLog copy;
      {
        std::lock_guard lk(*w.log_mu);
        copy = *w.log;
      }
      w.ghost_step(elapsed, *liveness, copy);
      std::lock_guard lk(*w.log_mu);
      *w.log = std::move(copy);
    }
  }
}

}  // namespace

std::string_view thermal_name(ThermalLevel level) {
  switch (level) {
    case ThermalLevel::Unknown: return "Unknown";
    case ThermalLevel::Nominal: return "Nominal";
    case ThermalLevel::Fair: return "Fair";
    case ThermalLevel::Serious: return "Serious";
    case ThermalLevel::Critical: return "Critical";
  }
  return "Unknown";
}

std::shared_ptr<SystemEnv> SystemEnv::this_mac(const fs::path& meetings_folder) {
  return std::make_shared<SystemEnv>(meetings_folder, "/sys/class/power_supply");
}

// Unknown free space reads as unlimited: the environment never refuses on a guess.
std::uint64_t SystemEnv::free_bytes() {
  return meeting::free_disk_bytes(folder_).value_or(std::numeric_limits<std::uint64_t>::max());
}

BatteryReading SystemEnv::battery() { return platform::read_battery(power_root_); }

ThermalLevel SystemEnv::thermal() { return thermal_level(platform::read_thermal(thermal_root_)); }

ThermalLevel thermal_level(platform::ThermalPressure pressure) {
  switch (pressure) {
    case platform::ThermalPressure::Nominal: return ThermalLevel::Nominal;
    case platform::ThermalPressure::Fair: return ThermalLevel::Fair;
    case platform::ThermalPressure::Serious: return ThermalLevel::Serious;
    case platform::ThermalPressure::Critical: return ThermalLevel::Critical;
    case platform::ThermalPressure::Unknown: break;
  }
  return ThermalLevel::Unknown;
}

std::string format_size(std::uint64_t bytes) {
  if (bytes < kGiB) return fmt::format("{:.0f} MB", static_cast<double>(bytes) / (1 << 20));
  return fmt::format("{:.2f} GB", static_cast<double>(bytes) / static_cast<double>(kGiB));
}

std::string format_duration(std::chrono::nanoseconds d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 0) s = 0;
  return fmt::format("{}h {:02}m", s / 3600, (s / 60) % 60);
}

std::string PreflightError::message() const {
  switch (kind) {
    case Kind::NotEnoughDisk:
      return fmt::format(
          "Not enough disk space to record: {} free ({} bytes), {} needed ({} bytes) for a {} recording. Free up {} and "
          "try again.",
          format_size(free), free, format_size(needed), needed, format_duration(cap),
          format_size(needed > free ? needed - free : 0));
    case Kind::LowBattery:
      return fmt::format(
          "Battery is at {}% and this recording is budgeted for {} — plug in, or start a shorter recording.", percent,
          format_duration(cap));
    case Kind::Thermal:
      return fmt::format(
          "The computer is thermally throttled ({}) — recording now would drop audio. Let it cool down and try again.",
          thermal_name(level));
    case Kind::MicUnavailable: return fmt::format("The microphone could not be opened for this meeting: {}", text);
    case Kind::AlreadyRecording: return "A meeting is already recording. Stop it before starting another.";
  }
  return {};
}

std::string StopReason::message() const {
  switch (kind) {
    case Kind::LowDisk:
      return fmt::format("stopped: only {} free ({} bytes) — below the {} floor", format_size(free_bytes), free_bytes,
                         format_size(kGiB));
    case Kind::Cap: return fmt::format("stopped at the {} cap", format_duration(kHardCap));
    case Kind::DeviceFailed: return "stopped: the capture device failed";
    case Kind::DeviceSilent: return fmt::format("stopped: the capture device delivered nothing for {}s", silent_seconds);
    case Kind::ThermalCritical: return "stopped: the computer went thermally critical";
  }
  return {};
}

std::expected<PreflightPlan, PreflightError> preflight(std::optional<std::chrono::nanoseconds> cap_in,
                                                       std::uint64_t free, BatteryReading battery,
                                                       ThermalLevel thermal) {
  PreflightPlan plan;
  plan.cap = cap_in.value_or(kDefaultCap);
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(plan.cap).count();
  plan.needed_bytes = sat_add(sat_mul(static_cast<std::uint64_t>(std::max<std::int64_t>(whole, 0)), 65'536), 2 * kGiB);
  if (thermal == ThermalLevel::Critical) {
    auto e = PreflightError::of(PreflightError::Kind::Thermal);
    e.level = thermal;
    return std::unexpected(e);
  }
  if (free < plan.needed_bytes) {
    auto e = PreflightError::of(PreflightError::Kind::NotEnoughDisk);
    e.free = free;
    e.needed = plan.needed_bytes;
    e.cap = plan.cap;
    return std::unexpected(e);
  }
  if (battery.known && battery.percent < 20 && !battery.on_ac) {
    if (plan.cap > std::chrono::seconds(7'200)) {
      auto e = PreflightError::of(PreflightError::Kind::LowBattery);
      e.cap = plan.cap;
      e.percent = battery.percent;
      return std::unexpected(e);
    }
    plan.warnings.push_back(
        fmt::format("Battery is at {}% — this recording may not survive to the end.", battery.percent));
  }
  if (thermal == ThermalLevel::Serious)
    plan.warnings.push_back("The computer is running hot — recording will continue but may throttle.");
  return plan;
}

bool sleep_unless_stopped(std::chrono::nanoseconds d, const std::atomic<bool>& stop) {
  auto end = std::chrono::steady_clock::now() + d;
  for (;;) {
    if (stop.load()) return false;
    auto now = std::chrono::steady_clock::now();
    if (now >= end) return true;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(end - now, 50ms));
  }
}

SessionConfig SessionConfig::make(fs::path folder, std::uint32_t input_rate, std::uint16_t input_channels) {
  SessionConfig c;
  c.folder = std::move(folder);
  c.environment = std::make_shared<HermeticEnv>();
  c.stream = std::make_shared<MicStream>();
  c.input_rate = input_rate;
  c.input_channels = input_channels;
  return c;
}

std::expected<std::unique_ptr<MeetingSession>, PreflightError> MeetingSession::start(SessionConfig config) {
  auto claim = audio::meeting::active_slot::claim();
  if (!claim) return std::unexpected(PreflightError::of(PreflightError::Kind::AlreadyRecording));
  auto env = config.environment ? config.environment : std::make_shared<HermeticEnv>();
  std::uint64_t free = env->free_bytes();
  auto battery = env->battery();
  auto thermal = env->thermal();
  auto plan = preflight(config.cap, free, battery, thermal);
  if (!plan) return std::unexpected(plan.error());
  for (const auto& w : plan->warnings) base::logging::warn(kTarget, "meeting preflight: {}", w);

  auto stream = config.stream ? config.stream : std::make_shared<MicStream>();
  if (auto held = stream->hold(); !held) {
    base::logging::warn(kTarget, "meeting refused: {}", held.error());
    auto e = PreflightError::of(PreflightError::Kind::MicUnavailable);
    e.text = held.error();
    return std::unexpected(e);
  }
  (void)base::fsutil::create_dirs(config.folder);
  auto journal = MeetingJournal::start_with_depth(config.folder, config.tracks, kQueueDepth);

  std::unique_ptr<MeetingSession> s(new MeetingSession());
  s->plan_ = std::move(*plan);
  s->stream_ = std::move(stream);
  s->kind_ = config.kind;
  s->capture_ = MeetingCapture::with_tracks(config.input_rate, config.input_channels, config.tracks,
                                            std::move(journal), config.clock);
  claim->activate(s->capture_);
  if (config.idle_sleep) s->assertion_ = config.idle_sleep("a meeting");
  try {
    Watch w{env, s->stop_, s->capture_, s->log_mu_, s->log_, s->reason_mu_, s->reason_, config.watchdog_interval,
            std::move(config.ghost_step)};
    s->watchdog_ = base::spawn_named("tv-meeting-watchdog", [w = std::move(w)] { watchdog_loop(w); });
  } catch (const std::system_error& e) {
    base::logging::warn(kTarget, "meeting watchdog not started: {}", e.what());
  }
  return s;
}

MeetingSession::~MeetingSession() { (void)finish(); }

std::optional<FinalizedMeeting> MeetingSession::finish() {
  if (finished_) return std::nullopt;
  finished_ = true;
  stop_->store(true);
  if (watchdog_.joinable()) watchdog_.join();
  JournalState state;
  if (!deregister_capture(capture_)) {
    base::logging::warn(
        kTarget,
        "meeting finalized as partial: it was no longer the registered capture — audio stopped reaching it "
        "at an unknown point");
    state = JournalState::partial;
  } else {
    std::lock_guard lk(*reason_mu_);
    state = reason_->has_value() ? JournalState::partial : JournalState::complete;
  }
  auto journal = capture_->close();
  if (stream_) {
    stream_->release();
    stream_.reset();
  }
  assertion_.reset();
  if (!journal) return std::nullopt;
  return journal->finalize(state);
}

TapRebuildLog MeetingSession::tap_rebuild_log() const {
  std::lock_guard lk(*log_mu_);
  return *log_;
}

std::optional<StopReason> MeetingSession::stop_reason() const {
  std::lock_guard lk(*reason_mu_);
  return *reason_;
}

}  // namespace meetings
