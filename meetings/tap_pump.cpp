#include "meetings/tap_pump.h"

#include <unistd.h>

#include <algorithm>
#include <limits>

#include "base/threads.h"
#include "meetings/meeting_capture.h"
#include "platform/privacy_probes.h"

namespace meetings {

using std::chrono::nanoseconds;

namespace {

nanoseconds non_negative(nanoseconds d) { return d < nanoseconds(0) ? nanoseconds(0) : d; }

nanoseconds sat_add(nanoseconds a, nanoseconds b) {
  if (b > nanoseconds(0) && a > nanoseconds::max() - b) return nanoseconds::max();
  return a + b;
}

}  // namespace

std::string_view permission_name(SystemAudioPermission p) {
  switch (p) {
    case SystemAudioPermission::Unknown: return "Unknown";
    case SystemAudioPermission::Granted: return "Granted";
    case SystemAudioPermission::LooksDenied: return "LooksDenied";
  }
  return "Unknown";
}

ServerOutputActivity::ServerOutputActivity(Gate gate) : gate_(std::move(gate)) {
  if (!gate_) gate_ = [] { return platform::make_desktop_privacy_probes()->system_audio_readable(); };
}

std::optional<std::vector<syscapture::OutputActivity>> ServerOutputActivity::sample() {
  if (!gate_()) return std::nullopt;
  auto activity = syscapture::imp::process_output_activity();
  if (!activity) return std::nullopt;
  return std::move(*activity);
}

std::shared_ptr<MeetingTap> MeetingTap::create(std::shared_ptr<audio::record::RtCapture> ring,
                                               std::uint32_t sample_rate, std::uint16_t channels, Stopper stopper,
                                               TapBlockSink sink) {
  std::shared_ptr<MeetingTap> tap(new MeetingTap());
  tap->ring_ = std::move(ring);
  tap->format_ = {sample_rate, channels == 0 ? std::uint16_t{1} : channels};
  tap->stopper_ = std::move(stopper);
  tap->sink_ = sink ? std::move(sink) : TapBlockSink(&fan_out_tap_block);
  // Room for a full ring, so pumps never reallocate.
  tap->state_.samples.reserve(audio::record::RtCapture::kSampleCapacity);
  tap->state_.anchors.reserve(audio::record::RtCapture::kStampCapacity);
  return tap;
}

MeetingTap::~MeetingTap() { run_stopper(); }

void MeetingTap::run_stopper() {
  Stopper stopper;
  {
    std::lock_guard lk(stopper_mu_);
    stopper = std::move(stopper_);
    stopper_ = nullptr;
  }
  if (stopper) stopper();
}

std::uint64_t MeetingTap::pump(nanoseconds now) {
  std::lock_guard lk(mu_);
  auto& s = state_;
  nanoseconds dt = non_negative(now - s.last_pump_at);
  s.last_pump_at = now;
  s.samples.clear();
  s.anchors.clear();
  if (ring_) {
    ring_->stamps.pop_all(s.anchors);
    ring_->samples.pop_all(s.samples);
  }
  if (s.samples.empty() && s.anchors.empty()) {
    s.no_data_for = sat_add(s.no_data_for, dt);
    s.silent_for = non_negative(now - s.last_nonzero_at);
    return 0;
  }
  std::size_t c = ring_ ? std::max<std::size_t>(ring_->channels, 1) : 1;
  std::size_t start = 0;
  for (const auto& a : s.anchors) {
    std::size_t end = std::min(s.samples.size(), start + static_cast<std::size_t>(a.frames) * c);
    if (!s.heard) s.heard = std::any_of(s.samples.begin() + start, s.samples.begin() + end, [](float x) { return x != 0; });
    s.last_host_ns = a.capture_ns;
    start = end;
  }
  s.no_data_for = nanoseconds(0);
  if (std::any_of(s.samples.begin(), s.samples.end(), [](float x) { return x != 0; })) {
    s.ever_heard = true;
    s.last_nonzero_at = now;
    s.silent_for = nanoseconds(0);
  } else {
    s.silent_for = non_negative(now - s.last_nonzero_at);
  }
  sink_(s.samples, s.anchors);
  return s.samples.size() / c;
}

void MeetingTap::observe_process_activity(const std::optional<std::vector<syscapture::OutputActivity>>& activity,
                                          std::int32_t own_pid, nanoseconds dt) {
  if (!activity) return;
  std::lock_guard lk(mu_);
  if (state_.activity_samples < std::numeric_limits<std::uint32_t>::max()) ++state_.activity_samples;
  // Our own sounds, and those of our helper processes, are not someone else playing.
  bool other = std::any_of(activity->begin(), activity->end(), [&](const syscapture::OutputActivity& e) {
    return e.playing && e.pid != own_pid && (!e.parent_pid || *e.parent_pid != own_pid);
  });
  if (other) state_.other_output_for = sat_add(state_.other_output_for, non_negative(dt));
}

SystemAudioPermission MeetingTap::permission() const {
  std::lock_guard lk(mu_);
  if (state_.heard) return SystemAudioPermission::Granted;
  if (std::chrono::duration_cast<std::chrono::seconds>(state_.other_output_for).count() >= 60)
    return SystemAudioPermission::LooksDenied;
  return SystemAudioPermission::Unknown;
}

std::pair<nanoseconds, std::uint32_t> MeetingTap::output_activity() const {
  std::lock_guard lk(mu_);
  return {state_.other_output_for, state_.activity_samples};
}

TapLiveness MeetingTap::liveness() const {
  std::lock_guard lk(mu_);
  TapLiveness l;
  l.silent_for = state_.silent_for;
  l.no_data_for = state_.no_data_for;
  l.ever_heard = state_.ever_heard;
  l.last_host_ns = state_.last_host_ns;
  return l;
}

TapPumpThread TapPumpThread::spawn(std::shared_ptr<MeetingTap> tap) {
  return spawn_with_source(std::move(tap), std::make_shared<ServerOutputActivity>(),
                           static_cast<std::int32_t>(::getpid()));
}

TapPumpThread TapPumpThread::spawn_with_source(std::shared_ptr<MeetingTap> tap,
                                               std::shared_ptr<OutputActivitySource> source, std::int32_t own_pid,
                                               PumpClock clock) {
  TapPumpThread t;
  t.tap_ = std::move(tap);
  t.stop_ = std::make_shared<std::atomic<bool>>(false);
  if (!clock) {
    auto started = std::chrono::steady_clock::now();
    clock = [started] { return nanoseconds(std::chrono::steady_clock::now() - started); };
  }
  t.clock_ = clock;
  try {
    t.thread_ = base::spawn_named(
        "tv-meeting-tap-pump", [tap = t.tap_, stop = t.stop_, source = std::move(source), own_pid, clock] {
          nanoseconds last_sample = clock();
          while (!stop->load()) {
            nanoseconds now = clock();
            tap->pump(now);
            if (now - last_sample >= std::chrono::seconds(1)) {
              tap->observe_process_activity(source ? source->sample() : std::nullopt, own_pid, now - last_sample);
              last_sample = now;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        });
  } catch (const std::system_error&) {
    // Without a pump the tap is drained once, by finish.
  }
  return t;
}

void TapPumpThread::stop_thread() {
  if (stop_) stop_->store(true);
  if (thread_.joinable()) thread_.join();
}

TapPumpThread::~TapPumpThread() { stop_thread(); }

TapPumpThread& TapPumpThread::operator=(TapPumpThread&& other) noexcept {
  if (this != &other) {
    stop_thread();
    thread_ = std::move(other.thread_);
    tap_ = std::move(other.tap_);
    stop_ = std::move(other.stop_);
    clock_ = std::move(other.clock_);
  }
  return *this;
}

std::uint64_t TapPumpThread::finish() {
  stop_thread();
  if (!tap_) return 0;
  tap_->run_stopper();
  return tap_->pump(clock_());
}

std::shared_ptr<SystemTapThread> SystemTapThread::spawn(Opener opener) {
  std::shared_ptr<SystemTapThread> t(new SystemTapThread());
  auto* self = t.get();
  try {
    t->thread_ = base::spawn_named("tv-meeting-system-tap", [self, opener = std::move(opener)] {
      std::optional<syscapture::SystemTap> tap;
      try {
        auto opened = opener();
        std::lock_guard lk(self->mu_);
        if (opened) {
          self->result_ = OpenedTap{opened->ring(), opened->format()};
          tap.emplace(std::move(*opened));
        } else {
          self->result_ = std::unexpected(opened.error());
        }
      } catch (...) {
        // Reported as a thread that ended without an answer.
      }
      std::unique_lock lk(self->mu_);
      self->cv_.notify_all();
      if (tap) {
        self->cv_.wait(lk, [self] { return self->stop_; });
        lk.unlock();
        auto steps = tap->teardown();
        lk.lock();
        self->steps_ = std::move(steps);
      }
      self->ended_ = true;
      self->cv_.notify_all();
    });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return t;
}

SystemTapThread::~SystemTapThread() { release(); }

std::optional<std::expected<OpenedTap, syscapture::TapError>> SystemTapThread::wait_result(nanoseconds timeout) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, timeout, [this] { return result_.has_value() || ended_; });
  if (result_) return result_;
  if (ended_) return std::unexpected(syscapture::TapError::panicked(syscapture::OpenStage::CreateTap));
  return std::nullopt;
}

void SystemTapThread::release() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::vector<std::uint8_t> SystemTapThread::teardown_steps() const {
  std::lock_guard lk(mu_);
  return steps_;
}

}  // namespace meetings
