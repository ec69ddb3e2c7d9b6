#pragma once
#include <string>

namespace channel {
// The line logged once at start-up naming the build channel and identity.
std::string startup_line();
}  // namespace channel
