#include "platform/window_shell.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/logging.h"
#include "base/threads.h"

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
    reject_unknown(handler, call);
  });
}

void reject_unknown(const InvokeHandler& handler, PageCall& call) {
  if (handler && handler(call)) return;
  if (call.respond) call.respond({false, nlohmann::json(fmt::format("Command {} not found", call.command))});
}

namespace {

// Written by the signal handler, read by the "murmel-signals" thread. Libraries may
// start threads before main (OpenBLAS starts its pool when it is loaded), and any of
// them may be the one that takes the signal, so blocking the signals in our threads
// and waiting for them with sigwait cannot catch every delivery; a handler can.
int quit_pipe[2] = {-1, -1};

extern "C" void on_quit_signal(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  // A full pipe already holds a pending quit; nothing is lost by dropping this one.
  [[maybe_unused]] const ssize_t n = ::write(quit_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void route_quit_signals(WindowShell& shell) {
  if (quit_pipe[0] < 0 && ::pipe2(quit_pipe, O_CLOEXEC) != 0) {
    base::logging::error("murmel::shell", "cannot route quit signals: pipe failed: {}", std::strerror(errno));
    return;
  }
  ::fcntl(quit_pipe[1], F_SETFL, ::fcntl(quit_pipe[1], F_GETFL) | O_NONBLOCK);
  struct sigaction sa {};
  sa.sa_handler = on_quit_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  std::thread([&shell, fd = quit_pipe[0]] {
    base::set_current_thread_name("murmel-signals");
    for (;;) {
      unsigned char sig = 0;
      const ssize_t n = ::read(fd, &sig, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1) return;
      base::logging::info("murmel::shell", "received signal {} — quitting", static_cast<int>(sig));
      shell.request_exit();
    }
  }).detach();
}

}  // namespace platform
