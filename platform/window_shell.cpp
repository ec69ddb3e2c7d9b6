#include "platform/window_shell.h"

#include <pthread.h>
#include <signal.h>

#include <fmt/format.h>

#include "app/logging.h"
#include "app/threads.h"

namespace platform {

HeadlessShell::HeadlessShell() = default;
HeadlessShell::~HeadlessShell() = default;

void HeadlessShell::add_plugin(std::string name) {
  std::lock_guard lk(mu_);
  plugins_.push_back(std::move(name));
}

std::vector<std::string> HeadlessShell::plugins() const {
  std::lock_guard lk(mu_);
  return plugins_;
}

bool HeadlessShell::on_main_thread() const { return main_id_.load() == std::this_thread::get_id(); }

void HeadlessShell::run_on_main(std::function<void()> task) {
  if (on_main_thread()) {
    task();
    return;
  }
  {
    std::unique_lock lk(mu_);
    if (ended_) {
      lk.unlock();
      task = nullptr;  // released outside the lock: its destructor may reach back here
      return;
    }
    queue_.push_back(std::move(task));
  }
  cv_.notify_all();
}

void HeadlessShell::run(std::function<void(RunEvent)> on_event) {
  main_id_.store(std::this_thread::get_id());
  if (on_event) on_event(RunEvent::Ready);
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return exit_requested_ || !queue_.empty(); });
    if (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      task();
      lk.lock();
      continue;
    }
    if (exit_requested_) break;
  }
  ended_ = true;
  lk.unlock();
  if (on_event) {
    on_event(RunEvent::ExitRequested);
    on_event(RunEvent::Exit);
  }
}

void HeadlessShell::request_exit() {
  {
    std::lock_guard lk(mu_);
    exit_requested_ = true;
  }
  cv_.notify_all();
}

void HeadlessShell::set_invoke_handler(InvokeHandler handler) {
  std::lock_guard lk(mu_);
  invoke_ = std::move(handler);
}

void HeadlessShell::deliver_page_call(PageCall call) {
  // Web views deliver the pages' calls on the main thread.
  run_on_main([this, call = std::move(call)]() mutable {
    InvokeHandler handler;
    {
      std::lock_guard lk(mu_);
      handler = invoke_;
    }
    if (handler && handler(call)) return;
    if (call.respond) call.respond({false, nlohmann::json(fmt::format("Command {} not found", call.command))});
  });
}

void route_quit_signals(WindowShell& shell) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([&shell, set] {
    murmel::set_current_thread_name("murmel-signals");
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      logging::info("murmel::shell", "received signal {} — quitting", sig);
      shell.request_exit();
    }
  }).detach();
}

}  // namespace platform
