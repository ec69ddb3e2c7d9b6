#pragma once
#include <string>

namespace base::channel {
// The line logged once at start-up naming the build channel and identity.
std::string startup_line();
}  // namespace base::channel
