#include "platform/window_shell.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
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
      arm_quit_watchdog();
      shell.request_exit();
    }
  }).detach();
}

namespace {

using WatchClock = std::chrono::steady_clock;
std::atomic<bool> g_watchdog_armed{false};
std::atomic<WatchClock::rep> g_exit_begun_at{0};  // 0: not begun

// Ends the process now. The line saying why is written from a thread of its own: a main
// thread stuck inside the log (a full standard error) must not hold this up too.
[[noreturn]] void end_now(std::string why) {
  std::thread([why = std::move(why)] { base::logging::error("murmel::shell", "{}", why); }).detach();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::_exit(0);
}

void watch(QuitDeadlines deadlines, WatchClock::time_point asked) {
  base::set_current_thread_name("murmel-quit-watch");
  while (g_exit_begun_at.load() == 0) {
    if (WatchClock::now() - asked >= deadlines.answer)
      end_now(fmt::format("quit: the main thread did not begin the exit within {} ms — ending the process now",
                          deadlines.answer.count()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const WatchClock::time_point begun{WatchClock::duration(g_exit_begun_at.load())};
  std::this_thread::sleep_until(begun + deadlines.finish);
  end_now(fmt::format("quit: the exit did not end within {} ms — ending the process now", deadlines.finish.count()));
}

}  // namespace

void arm_quit_watchdog(QuitDeadlines deadlines) {
  if (g_watchdog_armed.exchange(true)) return;
  const auto asked = WatchClock::now();
  try {
    std::thread([deadlines, asked] { watch(deadlines, asked); }).detach();
  } catch (const std::system_error& e) {
    base::logging::warn("murmel::shell", "quit watchdog not started: {}", e.what());
  }
}

void note_exit_begun() {
  WatchClock::rep expected = 0;
  g_exit_begun_at.compare_exchange_strong(expected, std::max<WatchClock::rep>(1, WatchClock::now().time_since_epoch().count()));
  arm_quit_watchdog();
}

}  // namespace platform
