#include "meetings/session_tap.h"

#include <chrono>
#include <mutex>
#include <optional>

#include "meetings/syscapture.h"
#include "meetings/tap_pump.h"
#include "meetings/tap_watchdog.h"

namespace meetings::meeting_control {
namespace {

class PumpedTap final : public SystemAudioTap {
 public:
  explicit PumpedTap(std::shared_ptr<meetings::MeetingTap> tap) : tap_(std::move(tap)) {}
  ~PumpedTap() override { finish_pump(); }

  std::uint32_t sample_rate() const override { return tap_->format().sample_rate; }
  std::uint16_t channels() const override { return tap_->format().channels; }
  void attach(meetings::SessionConfig& config) override {
    auto inner = config.environment ? config.environment : std::make_shared<meetings::HermeticEnv>();
    config.environment = std::make_shared<meetings::TappedEnv>(std::move(inner), tap_);
    config.ghost_step = meetings::make_ghost_step();
  }
  void start_pump() override {
    std::lock_guard lock(mu_);
    if (!pump_) pump_.emplace(meetings::TapPumpThread::spawn(tap_));
  }
  void finish_pump() override {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    if (pump_) (void)pump_->finish();
    else tap_->run_stopper();  // never pumped: the tap is torn down all the same
  }
  TapPermission permission() const override {
    switch (tap_->permission()) {
      case meetings::SystemAudioPermission::Granted: return TapPermission::Granted;
      case meetings::SystemAudioPermission::LooksDenied: return TapPermission::LooksDenied;
      case meetings::SystemAudioPermission::Unknown: break;
    }
    return TapPermission::Unknown;
  }
  std::uint64_t other_output_seconds() const override {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(tap_->output_activity().first).count());
  }
  std::uint32_t activity_samples() const override { return tap_->output_activity().second; }
  std::string rebuild_json(const meetings::TapRebuildLog& log) const override { return meetings::to_json_text(log); }

 private:
  std::shared_ptr<meetings::MeetingTap> tap_;
  std::mutex mu_;
  std::optional<meetings::TapPumpThread> pump_;
  bool done_ = false;
};

}  // namespace

std::expected<std::shared_ptr<SystemAudioTap>, std::string> open_meeting_tap(meetings::SystemTapThread::Opener opener) {
  auto thread = meetings::SystemTapThread::spawn(std::move(opener));
  if (!thread) return std::unexpected(syscapture::TapError::missing_api("a monitor-source reader thread").message());
  // The open answers or its thread ends; either way there is one result to wait for.
  std::optional<std::expected<meetings::OpenedTap, syscapture::TapError>> result;
  while (!result) result = thread->wait_result(std::chrono::seconds(1));
  if (!*result) {
    thread->release();
    return std::unexpected(result->error().message());
  }
  auto tap = meetings::MeetingTap::create((*result)->ring, (*result)->format.sample_rate, (*result)->format.channels,
                                          [thread] { thread->release(); });
  return std::make_shared<PumpedTap>(std::move(tap));
}

PrewarmProbe probe_system_audio() {
  const auto r = syscapture::imp::prewarm_system_audio_permission();
  PrewarmProbe p;
  p.opened = r.opened;
  p.heard = r.heard;
  if (r.error) p.error = r.error->message();
  return p;
}

}  // namespace meetings::meeting_control
