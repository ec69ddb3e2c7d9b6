#pragma once
// One `murmel-polish` process on three pipes: started in its own process group, its
// output read line by line on a reader thread (the ready line told apart from the
// answers), its error output drained to the debug log, and killed, reaped and joined as
// one step. The polish pool keeps one warm; every notes job starts its own.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "polish/polish_protocol.h"

namespace polish::sidecar_process {

// A program and its arguments; run directly, never through a shell.
struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;
};

// Answer lines from the output reader to the waiting request.
class LineChannel {
 public:
  enum class Got { Line, Timeout, Closed };
  void push(std::string line);
  void close();
  Got receive(std::string& out, std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool closed_ = false;
};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset();

 private:
  int fd_ = -1;
};

// What the readers do besides feeding the line channel.
struct Hooks {
  // Each ready line, on the output reader thread.
  std::function<void(const polish_protocol::PolishReady&)> on_ready;
  // Once, when the output reader ends (after the channel is closed).
  std::function<void()> on_output_end;
  // The prefix of the debug lines that carry the process's error output.
  std::string stderr_prefix = "murmel-polish";
};

// One running process with its pipes and reader threads.
struct Process {
  pid_t pid = -1;
  Fd in, out, err, wake;
  std::shared_ptr<LineChannel> channel = std::make_shared<LineChannel>();
  std::thread out_reader, err_reader;

  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { kill(); }

  // SIGKILL to the process group, reap, wake and join the readers, release the pipes.
  // Safe to call again.
  void kill();
  // Writes the whole line; false when the process no longer reads.
  bool write_line(std::string_view line);
};

// Starts `command` with all three standard streams piped. The error names what failed.
std::expected<std::unique_ptr<Process>, std::string> start(const Command& command, Hooks hooks);

}  // namespace polish::sidecar_process
