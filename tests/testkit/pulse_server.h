#pragma once
// A PulseAudio server of the test's own: a child /usr/bin/pulseaudio on a private socket,
// with a null sink "murmel_test" (48 kHz stereo) as the default output, so tests play
// and record without touching the desktop's sound.
#include <memory>
#include <string>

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

 private:
  TempDir dir_;
  std::string address_;
  std::unique_ptr<Child> child_;
  std::unique_ptr<ScopedEnv> env_;
  bool up_ = false;
};

}  // namespace testkit
