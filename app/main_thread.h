#pragma once
// Reaching the main thread and the user from worker threads: `on_main_thread` runs a
// job on the event loop and waits a bounded time for its value; `notify` posts a
// desktop notification; the provider-test emitter forwards connection-test events.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/runtime.h"
#include "base/events.h"
#include "platform/window_shell.h"

namespace main_thread {

inline constexpr std::chrono::nanoseconds kMainThreadWait = std::chrono::seconds(10);

namespace detail {
// A one-shot channel. The sending side closes it when it goes away, value or not, so
// a job that is dropped unrun ends the wait at once instead of after the time-out.
template <class T>
struct Channel {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool closed = false;

  void close(std::optional<T> v) {
    {
      std::lock_guard lk(mu);
      if (closed) return;
      value = std::move(v);
      closed = true;
    }
    cv.notify_all();
  }
};

template <class T>
struct Sender {
  std::shared_ptr<Channel<T>> channel;
  explicit Sender(std::shared_ptr<Channel<T>> c) : channel(std::move(c)) {}
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { channel->close(std::nullopt); }
};
}  // namespace detail

// Runs `job` on the main thread and returns its value, or nothing when it did not
// arrive within `wait`. Called on the main thread the job runs at once. There is no
// cancellation: a job that starts after the wait ended still runs, and its value is
// dropped. Locks the caller holds stay held while it waits.
template <class T>
std::optional<T> on_main_thread(platform::WindowShell& shell, std::function<T()> job,
                                std::chrono::nanoseconds wait = kMainThreadWait) {
  auto channel = std::make_shared<detail::Channel<T>>();
  auto sender = std::make_shared<detail::Sender<T>>(channel);
  shell.run_on_main([sender = std::move(sender), job = std::move(job)]() mutable {
    sender->channel->close(job());
    sender.reset();
  });
  std::unique_lock lk(channel->mu);
  channel->cv.wait_for(lk, wait, [&] { return channel->closed; });
  return channel->closed ? std::move(channel->value) : std::nullopt;
}

// Shows desktop notifications. Delivery is best effort: failures are dropped.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void show(std::string title, std::string body) = 0;
};

// The desktop notification service, reached without blocking the caller: each
// notification is delivered from the runtime's task pool (and dropped once the runtime
// is gone, so a command still running at quit may still call it).
class DesktopNotifier : public Notifier {
 public:
  DesktopNotifier(std::string app_name, runtime::Runtime& runtime);
  void show(std::string title, std::string body) override;

 private:
  runtime::Spawner pools_;
};

// Posts a notification with `title` and `body`; never reports failure.
void notify(Notifier& notifier, std::string title, std::string body);

// The event callback handed to a language-model provider's connection test: forwards
// each event to the pages and logs one that could not be delivered.
std::function<void(std::string_view event, const nlohmann::json& payload)> provider_test_emitter(events::Emitter& emitter);

}  // namespace main_thread
