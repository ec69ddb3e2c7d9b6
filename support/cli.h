#pragma once
#include <optional>
#include <string>
#include <vector>

namespace cli {
// Runs a hidden headless mode named by the arguments and answers its exit code
// (0 success, 1 failure, 2 usage); nothing when the launch should go on normally.
std::optional<int> handle_args(const std::vector<std::string>& args);
}  // namespace cli
