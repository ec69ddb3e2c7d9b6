#pragma once
// The window shell: owns the main thread's event loop, the windows and the plug-ins.
// Start-up registers plug-ins in order, then runs the loop until the process is asked
// to quit. The headless implementation has no windows; it runs posted work on the
// main thread and ends on SIGINT or SIGTERM.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform {

enum class RunEvent {
  Ready,          // the loop is about to serve events
  ExitRequested,  // the user or the system asked the application to quit
  Exit,           // the loop has ended
  Reopen,         // the user activated the running application again
};

// The answer to a page's call: resolve with `value` when `ok`, else reject with it.
struct PageReply {
  bool ok;
  nlohmann::json value;
};

// The arguments of a page's call: a JSON object, or a raw byte body.
using PageBytes = std::vector<std::uint8_t>;
using PagePayload = std::variant<nlohmann::json, PageBytes>;

// One call from a web page to the native side, as the shell carries it.
struct PageCall {
  std::string window;  // label of the window the page is in ("main", "float", "scratchpad")
  std::string origin;  // origin of the page that made the call
  std::string command;
  PagePayload args = nlohmann::json::object();
  // Answers the page's promise; called at most once.
  std::function<void(PageReply)> respond;
};

// Takes a page's call on the main thread; false when the command is unknown, in which
// case the call (and its reply) must be left untouched.
using InvokeHandler = std::function<bool(PageCall&)>;

// One window of the shell. Queries that fail answer false.
class Window {
 public:
  virtual ~Window() = default;
  virtual bool is_visible() = 0;
  virtual bool is_minimized() = 0;
  virtual bool is_focused() = 0;
  virtual void unminimize() = 0;
  virtual void show() = 0;
  virtual void set_focus() = 0;
};

class WindowShell {
 public:
  // The window with this label ("main", "float", "scratchpad"), or null.
  virtual Window* window(std::string_view label) = 0;
  virtual ~WindowShell() = default;
  // Plug-ins in registration order (single instance, autostart, clipboard, ...).
  virtual void add_plugin(std::string name) = 0;
  virtual std::vector<std::string> plugins() const = 0;
  // Runs `task` on the main thread: at once when called there, else queued.
  virtual void run_on_main(std::function<void()> task) = 0;
  virtual bool on_main_thread() const = 0;
  // Serves the event loop on the calling thread (which becomes the main thread) until
  // an exit is requested; `on_event` sees every run event.
  virtual void run(std::function<void(RunEvent)> on_event) = 0;
  // Asks the loop to end; safe from any thread.
  virtual void request_exit() = 0;
  // The native side's entry for the pages' calls; null detaches it.
  virtual void set_invoke_handler(InvokeHandler handler) = 0;
  // Hands a page's call to the invoke handler on the main thread; an unknown command
  // (or no handler) is rejected with "Command {} not found".
  virtual void deliver_page_call(PageCall call) = 0;
};

// Hands `call` to `handler`; a call it does not take (or no handler) is rejected with
// "Command {} not found". Shells run it on the main thread.
void reject_unknown(const InvokeHandler& handler, PageCall& call);

// A shell with no windows. SIGINT and SIGTERM request the exit. Once its loop has
// ended it drops tasks handed to it, so nobody waits for work that can never run.
class HeadlessShell : public WindowShell {
 public:
  HeadlessShell();
  ~HeadlessShell() override;

  void add_plugin(std::string name) override;
  std::vector<std::string> plugins() const override;
  void run_on_main(std::function<void()> task) override;
  bool on_main_thread() const override;
  void run(std::function<void(RunEvent)> on_event) override;
  void request_exit() override;
  Window* window(std::string_view) override { return nullptr; }
  void set_invoke_handler(InvokeHandler handler) override;
  void deliver_page_call(PageCall call) override;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::string> plugins_;
  bool exit_requested_ = false;
  bool ended_ = false;  // the loop has returned; tasks are no longer taken
  InvokeHandler invoke_;
  std::atomic<std::thread::id> main_id_{};
};

// Turns SIGINT and SIGTERM, whichever thread takes them, into exit requests of
// `shell`: a handler writes the signal to a pipe that a thread of its own reads. Each
// request also arms the quit watchdog below.
void route_quit_signals(WindowShell& shell);

// A quit that was asked for is carried out even when the main thread cannot take it: a
// main thread that has not begun the exit within `answer` of the request (stuck in a
// read, a lock or a library call), or an exit that has not ended within `finish` of its
// start, ends the process at once with status 0. The instance lock and every open file
// go with the process, so the next launch starts. Arms once; later calls do nothing.
struct QuitDeadlines {
  std::chrono::milliseconds answer{5000};
  std::chrono::milliseconds finish{40000};  // the exit's budget and a meeting's stop
};
void arm_quit_watchdog(QuitDeadlines deadlines = {});
// The main thread calls this as the exit begins (any quit: a signal, the tray); it arms
// the watchdog's second deadline.
void note_exit_begun();

}  // namespace platform
