#include "delivery/secure_input.h"

#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/logging.h"
#include "base/threads.h"
#include "dictation/app_status.h"
#include "platform/key_names.h"

namespace delivery::secure_input {

namespace {

class NeverProbe : public Probe {
 public:
  bool enabled() override { return false; }
  std::optional<std::string> culprit() override { return std::nullopt; }
};

// The watchdog thread, stopped and joined when the process ends.
struct Runner {
  std::mutex mu;
  std::condition_variable_any cv;
  std::jthread thread;
  ~Runner() {
    if (thread.joinable()) {
      thread.request_stop();
      cv.notify_all();
    }
  }
};
Runner& runner() {
  static Runner r;
  return r;
}

}  // namespace

std::string SecureInputStatus::detail() const {
  return dictation::take::secure_input_detail(holder);
}

std::shared_ptr<Probe> live_probe() { return std::make_shared<NeverProbe>(); }

void Watchdog::poll(Probe& probe, const Publish& publish) {
  if (!probe.enabled()) {
    count_ = 0;
    if (phase_ == Phase::Reported) {
      base::logging::info(kTarget, "Secure Input released — the PTT key listener sees keys again");
      publish({std::nullopt, false});
    }
    phase_ = Phase::Off;
    return;
  }
  if (count_ < std::numeric_limits<std::uint32_t>::max()) ++count_;
  if (phase_ == Phase::Reported) return;
  phase_ = Phase::SeenOnce;
  if (count_ < 2) return;  // shorter than a poll interval: never reported
  auto holder = probe.culprit();
  if (!holder) {
    base::logging::warn(kTarget,
                        "Secure Input ENABLED (holder not exposed by the desktop) — the PTT key listener is blind; {} "
                        "cannot start a take until it is released",
                        platform::keys::hold_label("both"));
    publish({std::nullopt, true});
  } else if (dictation::take::secure_input_app(*holder) == "loginwindow") {
    base::logging::info(kTarget, "secure_input engaged owner={} reported=false reason=lock_screen", "loginwindow");
    publish({std::nullopt, false});
  } else {
    base::logging::warn(kTarget,
                        "Secure Input ENABLED by {} — the PTT key listener is blind; {} cannot start a take until it "
                        "is released",
                        *holder, platform::keys::hold_label("both"));
    publish({holder, true});
  }
  phase_ = Phase::Reported;
}

void start(std::shared_ptr<Probe> probe, Publish publish, std::chrono::milliseconds poll) {
  if (RUNNING.exchange(true)) return;
  auto& r = runner();
  try {
    r.thread = std::jthread([probe = std::move(probe), publish = std::move(publish), poll](std::stop_token stop) {
      base::set_current_thread_name("tv-secure-input");
      base::logging::info(kTarget, "secure-input watchdog started (poll {}s)", kPoll.count());
      Watchdog dog;
      auto& rr = runner();
      while (true) {
        {
          std::unique_lock lk(rr.mu);
          if (rr.cv.wait_for(lk, stop, poll, [] { return false; }) || stop.stop_requested()) return;
        }
        dog.poll(*probe, publish);
      }
    });
  } catch (const std::exception& e) {
    base::logging::error(kTarget, "failed to spawn secure-input watchdog: {}; Secure Input will go unreported",
                         e.what());
    RUNNING.store(false);
  }
}

}  // namespace delivery::secure_input
