#include "platform/portal_connection.h"

#include <unistd.h>

#include <fmt/format.h>

namespace platform::portal {

namespace {
std::atomic<std::uint64_t> g_token_counter{0};
}  // namespace

std::string new_token(std::string_view what) {
  return fmt::format("murmel_{}_{}_{}", what, ::getpid(), ++g_token_counter);
}

}  // namespace platform::portal
