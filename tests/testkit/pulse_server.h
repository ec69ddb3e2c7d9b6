#pragma once
// A PulseAudio server of the test's own: a child /usr/bin/pulseaudio on a private socket,
// with a null sink "murmel_test" (48 kHz stereo) as the default output, so tests play
// and record without touching the desktop's sound.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/testkit/testkit.h"

namespace testkit {

class PulseServer {
 public:
  // Whether the server program is installed; tests skip where it is not.
  static bool installed();

  // With `export_address`, this process talks to the server for the fixture's life
  // (PULSE_SERVER set here); without, only `address()` tells where it is, for a child's
  // environment or an explicit connection.
  explicit PulseServer(bool export_address = true);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // The server accepts connections.
  bool up() const { return up_; }
  // "unix:<socket>", as PULSE_SERVER or a client's server name takes it.
  const std::string& address() const { return address_; }
  // What the server wrote to its standard error.
  std::string log() const;

  // Runs pactl against this server with the arguments; its result.
  ProcessResult pactl(const std::vector<std::string>& args) const;
  // Makes the named source the server's default.
  bool set_default_source(const std::string& name) const;

 private:
  TempDir dir_;
  std::string address_;
  std::unique_ptr<Child> child_;
  std::unique_ptr<ScopedEnv> env_;
  bool up_ = false;
};

// A virtual microphone on a PulseServer: a pipe source whose FIFO a thread of the test
// writes in real time, 10 ms at a time: the queued speech, and silence when there is none.
// The source takes the given rate and channel count as its own format; the speech (mono,
// 16 kHz) is repeated to fill them.
class PipeSource {
 public:
  PipeSource(const PulseServer& server, std::string name, unsigned rate = 16000, unsigned channels = 1);
  ~PipeSource();
  PipeSource(const PipeSource&) = delete;
  PipeSource& operator=(const PipeSource&) = delete;

  // The source is loaded and its FIFO is being written.
  bool up() const { return up_; }
  const std::string& name() const { return name_; }
  // Queues 16 kHz mono speech after what still plays.
  void play(const std::vector<float>& speech);
  // Drops what is queued: silence from now on.
  void hush();
  // Seconds of queued speech written to the source so far.
  double played_seconds() const;
  // All queued speech has been written.
  bool done() const;
  // Unloads the source (it goes away from the server); the writer keeps running.
  bool remove();

 private:
  void write_loop();

  const PulseServer& server_;
  std::string name_;
  unsigned rate_, channels_;
  TempDir dir_;
  int module_ = -1;
  int fd_ = -1;
  bool up_ = false;
  mutable std::mutex mu_;
  std::vector<float> queue_;
  std::size_t next_ = 0;  // the next queued 16 kHz sample to write
  std::size_t written_ = 0;  // queued samples written so far, all plays counted
  std::atomic<bool> stop_{false};
  std::thread writer_;
};

}  // namespace testkit
