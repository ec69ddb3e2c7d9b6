#include "support/cli.h"

namespace cli {
// No headless mode is built yet: every launch goes on to the application.
std::optional<int> handle_args(const std::vector<std::string>&) { return std::nullopt; }
}  // namespace cli
