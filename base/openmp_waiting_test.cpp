#include "base/openmp_waiting.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/testkit/testkit.h"

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// The program sets its waiting only when the user chose neither a policy nor a spin
// count, and then asks for the restart that lets OpenMP read it.
TEST(OpenMpWaiting, SetsTheBoundedSpinUnlessTheUserChoseTheWaiting) {
  struct Case {
    const char* policy;
    const char* spin;
    bool restart;
    std::optional<std::string> policy_after, spin_after;
  };
  const Case cases[] = {
      {nullptr, nullptr, true, "passive", "3000"},
      {"active", nullptr, false, "active", std::nullopt},
      {nullptr, "100", false, std::nullopt, "100"},
      {"", nullptr, false, "", std::nullopt},
  };
  for (const auto& c : cases) {
    testkit::ScopedEnv policy("OMP_WAIT_POLICY", c.policy), spin("GOMP_SPINCOUNT", c.spin);
    EXPECT_EQ(base::openmp_waiting::choose(), c.restart);
    EXPECT_EQ(env("OMP_WAIT_POLICY"), c.policy_after);
    EXPECT_EQ(env("GOMP_SPINCOUNT"), c.spin_after);
    // Once set, a second look (the restarted process) keeps it and restarts no more.
    EXPECT_FALSE(base::openmp_waiting::choose());
  }
}

}  // namespace
