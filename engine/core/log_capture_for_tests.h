#pragma once
// Test helper: collects the engine's log messages for the life of the object and
// restores standard-error logging afterwards. The callback is process-wide, so only
// one capture may be alive at a time.
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "transcribe.h"

namespace transcribe::testing {

class LogCapture {
 public:
  LogCapture() { transcribe_log_set(&LogCapture::callback, this); }
  ~LogCapture() { transcribe_log_set(&LogCapture::to_stderr, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::pair<transcribe_log_level, std::string>> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  // True when a message at `level` contains `text`.
  bool contains(transcribe_log_level level, const std::string& text) const {
    std::lock_guard lock(mu_);
    for (const auto& [l, t] : records_) {
      if (l == level && t.find(text) != std::string::npos) return true;
    }
    return false;
  }
  void clear() {
    std::lock_guard lock(mu_);
    records_.clear();
  }
  std::string all() const {
    std::lock_guard lock(mu_);
    std::string s;
    for (const auto& r : records_) s += r.second + "\n";
    return s;
  }

 private:
  static void callback(transcribe_log_level level, const char* text, void* self) {
    auto* capture = static_cast<LogCapture*>(self);
    std::lock_guard lock(capture->mu_);
    capture->records_.emplace_back(level, text ? text : "");
  }
  static void to_stderr(transcribe_log_level, const char* text, void*) {
    std::fprintf(stderr, "%s\n", text ? text : "");
  }

  mutable std::mutex mu_;
  std::vector<std::pair<transcribe_log_level, std::string>> records_;
};

}  // namespace transcribe::testing
