#pragma once
// A test-only door into the pages: a Unix socket that takes one request per connection,
// a JSON line {"window": label, "script": text}, evaluates the script in that window's
// page and answers one JSON line, {"ok": true, "value": ...} or {"ok": false, "error":
// text}. Start-up opens it only for a smoke run, whose data root is a scratch folder.
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/gtk_shell.h"

namespace platform {

class ScriptHook {
 public:
  using Evaluate = std::function<void(std::string window, std::string script, std::function<void(ScriptResult)> done)>;
  // Listens on `socket_path` (only the owner may connect); a stale socket file is replaced.
  static std::expected<std::unique_ptr<ScriptHook>, std::string> start(const std::filesystem::path& socket_path,
                                                                       Evaluate evaluate);
  ~ScriptHook();
  ScriptHook(const ScriptHook&) = delete;
  ScriptHook& operator=(const ScriptHook&) = delete;

 private:
  ScriptHook(int fd, std::filesystem::path path, Evaluate evaluate);
  void serve();
  void answer(int client);

  int fd_;
  std::filesystem::path path_;
  Evaluate evaluate_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The hook's socket in a data root.
std::filesystem::path script_hook_path(const std::filesystem::path& data_root);

}  // namespace platform
