#pragma once
// Tests: a headless shell whose event loop runs on its own thread, which thereby
// becomes the "main thread" of the code under test.
#include <thread>

#include "platform/window_shell.h"

namespace app::fixtures {

class MainLoop {
 public:
  MainLoop() : thread_([this] { shell.run(nullptr); }) {}
  ~MainLoop() {
    shell.request_exit();
    thread_.join();
  }
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  platform::HeadlessShell shell;

 private:
  std::thread thread_;
};

}  // namespace app::fixtures
