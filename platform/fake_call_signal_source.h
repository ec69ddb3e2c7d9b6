#pragma once
// Tests: call signals a test scripts (streams, running applications, the window in front,
// window titles, the sound server's clients) and a change it fires by hand.
#include <map>
#include <mutex>

#include "platform/call_signal_source.h"

namespace platform {

class FakeCallSignals final : public CallSignalSource {
 public:
  struct Script {
    std::expected<std::vector<CallAudioProcess>, std::int32_t> audio = std::vector<CallAudioProcess>{};
    std::vector<CallRunningApp> apps;
    std::optional<std::string> front;
    bool titles_readable = true;
    std::map<std::int32_t, std::vector<std::string>> titles;  // by process id
    std::expected<std::vector<std::uint32_t>, std::int32_t> clients = std::vector<std::uint32_t>{};
    std::expected<void, std::int32_t> watch_result;
  };

  void set(Script s) {
    std::lock_guard lk(mu_);
    script_ = std::move(s);
  }
  template <class Fn>
  void edit(Fn&& fn) {
    std::lock_guard lk(mu_);
    fn(script_);
  }
  // What a change of the sound server would do.
  void fire_change() {
    std::function<void()> cb;
    {
      std::lock_guard lk(mu_);
      cb = on_change_;
    }
    if (cb) cb();
  }
  int watch_calls() {
    std::lock_guard lk(mu_);
    return watch_calls_;
  }
  int snapshots() {
    std::lock_guard lk(mu_);
    return audio_reads_;
  }

  std::expected<std::vector<CallAudioProcess>, std::int32_t> audio_processes() override {
    std::lock_guard lk(mu_);
    ++audio_reads_;
    return script_.audio;
  }
  std::vector<CallRunningApp> running_apps() override {
    std::lock_guard lk(mu_);
    return script_.apps;
  }
  std::optional<std::string> frontmost() override {
    std::lock_guard lk(mu_);
    return script_.front;
  }
  bool titles_readable() override {
    std::lock_guard lk(mu_);
    return script_.titles_readable;
  }
  std::vector<std::string> window_titles(std::int32_t pid) override {
    std::lock_guard lk(mu_);
    auto it = script_.titles.find(pid);
    return it == script_.titles.end() ? std::vector<std::string>{} : it->second;
  }
  std::expected<std::vector<std::uint32_t>, std::int32_t> audio_clients() override {
    std::lock_guard lk(mu_);
    return script_.clients;
  }
  std::expected<void, std::int32_t> watch(std::function<void()> on_change) override {
    std::lock_guard lk(mu_);
    ++watch_calls_;
    if (!script_.watch_result) return script_.watch_result;
    on_change_ = std::move(on_change);
    return {};
  }

 private:
  std::mutex mu_;
  Script script_;
  std::function<void()> on_change_;
  int watch_calls_ = 0;
  int audio_reads_ = 0;
};

}  // namespace platform
