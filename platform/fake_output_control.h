#pragma once
// An in-memory sound server for tests: sinks with mute and volume, a default sink, a
// record of what was played, and input notices raised by hand.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/output_control.h"

namespace platform::sysout {

class FakeOutputControl final : public OutputControl {
 public:
  struct Sink {
    std::optional<bool> muted;  // nothing: no mute control
    std::optional<float> volume;
    std::string name;  // empty: "sink-<id>"
  };

  void add_sink(std::uint32_t id, Sink sink) {
    std::lock_guard lock(mu_);
    if (sink.name.empty()) sink.name = "sink-" + std::to_string(id);
    sinks_[id] = sink;
    if (!default_) default_ = id;
  }
  // The sink comes back under a new index, as after a server restart.
  void renumber_sink(std::uint32_t from, std::uint32_t to) {
    std::lock_guard lock(mu_);
    auto node = sinks_.extract(from);
    if (!node) return;
    node.key() = to;
    sinks_.insert(std::move(node));
    if (default_ == from) default_ = to;
  }
  void remove_sink(std::uint32_t id) {
    std::lock_guard lock(mu_);
    sinks_.erase(id);
    if (default_ == id) default_.reset();
  }
  void set_default(std::optional<std::uint32_t> id) {
    std::lock_guard lock(mu_);
    default_ = id;
  }
  Sink sink(std::uint32_t id) {
    std::lock_guard lock(mu_);
    return sinks_[id];
  }
  void set_volume_by_user(std::uint32_t id, float v) {
    std::lock_guard lock(mu_);
    sinks_[id].volume = v;
  }
  std::vector<std::size_t> played() {
    std::lock_guard lock(mu_);
    return played_;
  }
  // Raises an input notice as the server's notification thread would.
  void notify(InputEvent e) {
    std::function<void(InputEvent)> h;
    {
      std::lock_guard lock(mu_);
      h = handler_;
    }
    if (h) h(e);
  }
  bool watching() {
    std::lock_guard lock(mu_);
    return static_cast<bool>(handler_);
  }
  bool notices_available = true;

  std::optional<std::uint32_t> default_output() override {
    std::lock_guard lock(mu_);
    return default_;
  }
  std::optional<std::string> output_name(std::uint32_t d) override {
    std::lock_guard lock(mu_);
    auto it = sinks_.find(d);
    return it == sinks_.end() ? std::nullopt : std::optional<std::string>(it->second.name);
  }
  std::optional<std::uint32_t> output_named(const std::string& name) override {
    std::lock_guard lock(mu_);
    for (const auto& [id, sink] : sinks_)
      if (sink.name == name) return id;
    return std::nullopt;
  }
  std::optional<bool> muted(std::uint32_t d) override {
    std::lock_guard lock(mu_);
    auto it = sinks_.find(d);
    return it == sinks_.end() ? std::nullopt : it->second.muted;
  }
  std::optional<float> volume(std::uint32_t d) override {
    std::lock_guard lock(mu_);
    auto it = sinks_.find(d);
    return it == sinks_.end() ? std::nullopt : it->second.volume;
  }
  bool set_muted(std::uint32_t d, bool m) override {
    std::lock_guard lock(mu_);
    auto it = sinks_.find(d);
    if (it == sinks_.end() || !it->second.muted) return false;
    it->second.muted = m;
    return true;
  }
  bool set_volume(std::uint32_t d, float v) override {
    std::lock_guard lock(mu_);
    auto it = sinks_.find(d);
    if (it == sinks_.end() || !it->second.volume) return false;
    it->second.volume = v;
    return true;
  }
  bool play_wav(std::span<const std::uint8_t> wav) override {
    std::lock_guard lock(mu_);
    played_.push_back(wav.size());
    return true;
  }
  bool watch_input(std::function<void(InputEvent)> handler) override {
    if (!notices_available) return false;
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
    return true;
  }
  void unwatch_input() override {
    std::lock_guard lock(mu_);
    handler_ = nullptr;
  }

 private:
  std::mutex mu_;
  std::map<std::uint32_t, Sink> sinks_;
  std::optional<std::uint32_t> default_;
  std::vector<std::size_t> played_;
  std::function<void(InputEvent)> handler_;
};

}  // namespace platform::sysout
