#pragma once
// Headless sway for the tests and benches of the wlroots desktop: no outputs or input
// devices of the machine's, a runtime folder of its own under `dir`. Sway will not run as
// root: under root it, and what `as_user` starts, run as the unprivileged user "nobody".
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/testkit/testkit.h"

namespace testkit {

// `argv` as the desktop's user runs it.
std::vector<std::string> as_desktop_user(std::vector<std::string> argv);
// Hands `path` to the desktop's user (under root), so its programs may write there.
void give_to_desktop_user(const std::filesystem::path& path);

struct HeadlessSway {
  std::filesystem::path dir, run;
  std::unique_ptr<Child> child;
  std::filesystem::path socket;  // the compositor's socket; empty when sway did not start

  // Starts sway with `config` as its configuration, in `dir` (which must exist).
  explicit HeadlessSway(std::filesystem::path dir, const std::string& config = "output HEADLESS-1 resolution 1280x800\n");
  ~HeadlessSway();
  HeadlessSway(const HeadlessSway&) = delete;
  HeadlessSway& operator=(const HeadlessSway&) = delete;

  // The environment of a program of the desktop's on sway's display.
  std::map<std::string, std::string> env(const std::filesystem::path& home) const;
  // Ends sway and waits for it.
  void stop();
};

}  // namespace testkit
