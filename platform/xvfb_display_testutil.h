#pragma once
// Tests: a virtual X display of their own, on a display number the X server picks
// itself, so test programs running side by side never share one. DISPLAY points at it
// while the object lives.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace platform::test_support {

class XvfbDisplay {
 public:
  XvfbDisplay() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("Xvfb: pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("Xvfb: fork failed");
    if (pid_ == 0) {
      ::close(fds[0]);
      // The server goes with the test program, however that ends.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
               "-noreset", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) {
      stop();
      throw std::runtime_error("Xvfb did not start (is it installed?)");
    }
    name_ = ":" + number;
    ::setenv("DISPLAY", name_.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
  }
  ~XvfbDisplay() { stop(); }
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;
  const std::string& name() const { return name_; }

 private:
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  pid_t pid_ = -1;
  std::string name_;
};

// One X server for the whole test program: GTK opens its display once per process.
// Held in a global so it stays reachable until the program ends, which ends the server.
inline XvfbDisplay* shared_display_instance = nullptr;
inline XvfbDisplay& shared_display() {
  if (!shared_display_instance) {
    ::setenv("NO_AT_BRIDGE", "1", 1);
    shared_display_instance = new XvfbDisplay();
  }
  return *shared_display_instance;
}

}  // namespace platform::test_support
