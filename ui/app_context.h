#pragma once
// The generated application context: configuration and capability tables the window
// shell starts from.
#include <string>

namespace ui {
struct AppContext {
  std::string product_name;
  std::string bundle_id;
  std::string version;
};
// Builds the context compiled into this program.
AppContext generate_context();
}  // namespace ui
