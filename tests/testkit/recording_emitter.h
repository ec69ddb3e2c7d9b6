#pragma once
// Tests: an emitter that keeps what it was given.
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/events.h"

namespace testkit::events {

class RecordingEmitter : public base::events::Emitter {
 public:
  bool emit(std::string_view name, const nlohmann::json& payload) override {
    std::lock_guard lk(mu_);
    events_.emplace_back(std::string(name), payload);
    return true;
  }
  std::vector<std::pair<std::string, nlohmann::json>> events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<nlohmann::json> named(std::string_view name) const {
    std::lock_guard lk(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& [n, p] : events_)
      if (n == name) out.push_back(p);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

}  // namespace testkit::events
