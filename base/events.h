#pragma once
// The seam through which native code pushes named events to the web pages.
#include <string_view>

#include <nlohmann/json.hpp>

namespace base::events {

class Emitter {
 public:
  virtual ~Emitter() = default;
  // Delivers `payload` under `name` to every page; false when it could not be delivered.
  virtual bool emit(std::string_view name, const nlohmann::json& payload) = 0;
};

}  // namespace base::events
