#pragma once
// The seam through which native code pushes named events to the web pages.
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace events {

class Emitter {
 public:
  virtual ~Emitter() = default;
  // Delivers `payload` under `name` to every page; false when it could not be delivered.
  virtual bool emit(std::string_view name, const nlohmann::json& payload) = 0;
};

// An emitter that keeps what it was given, for tests.
class RecordingEmitter : public Emitter {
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

}  // namespace events
