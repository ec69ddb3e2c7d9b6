#pragma once
// Reaching the main thread and the user from worker threads: `on_main_thread` runs a
// job on the event loop and waits a bounded time for its value; `notify` posts a
// desktop notification; the provider-test emitter forwards connection-test events.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/runtime.h"
#include "base/main_call.h"
#include "base/events.h"
#include "platform/window_shell.h"

namespace app::main_thread {

inline constexpr std::chrono::nanoseconds kMainThreadWait = std::chrono::seconds(10);

// Runs `job` on the main thread and returns its value, or nothing when it did not
// arrive within `wait`. Called on the main thread the job runs at once. There is no
// cancellation: a job that starts after the wait ended still runs, and its value is
// dropped. Locks the caller holds stay held while it waits.
template <class T>
std::optional<T> on_main_thread(platform::WindowShell& shell, std::function<T()> job,
                                std::chrono::nanoseconds wait = kMainThreadWait) {
  return base::main_call::call_or_nothing<T>(
      [&shell](std::function<void()> task) { shell.run_on_main(std::move(task)); }, std::move(job), wait);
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
std::function<void(std::string_view event, const nlohmann::json& payload)> provider_test_emitter(
    base::events::Emitter& emitter);

}  // namespace app::main_thread
