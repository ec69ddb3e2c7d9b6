#include "engine/core/avx512.h"

#include <gtest/gtest.h>

namespace transcribe::avx512 {
namespace {

// The kernels chose themselves with g++'s feature check before clang needed CPUID; both
// must agree wherever the system saves the vector state, so a kernel runs where it did.
TEST(Avx512, HalfFloatCheckAgreesWithTheCompilersOwn) {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx")) GTEST_SKIP() << "the system does not save the vector state";
#if defined(__clang__)
  GTEST_SKIP() << "clang has no check of its own to compare with";
#else
  EXPECT_EQ(cpu_has_f16c(), __builtin_cpu_supports("f16c") != 0);
#endif
}

}  // namespace
}  // namespace transcribe::avx512
