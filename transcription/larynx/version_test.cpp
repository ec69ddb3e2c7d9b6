#include "transcription/larynx/version.h"

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/testkit/testkit.h"
#include "transcription/larynx/fake_engine.h"
#include "transcription/larynx/model.h"

namespace transcription::larynx {
namespace {

TEST(VersionBase, KeepsTheLeadingDigitsAndDots) {
  struct Case {
    const char* version;
    const char* base;
  } cases[] = {{"0.1.3", "0.1.3"}, {"0.1.3-dev", "0.1.3"}, {"0.1.3.", "0.1.3"}, {"0.1.3-rc1", "0.1.3"},
               {"dev", ""},        {"", ""},               {"1..", "1"},        {"0.2.0+build.7", "0.2.0"}};
  for (const auto& c : cases) EXPECT_EQ(version::base(c.version), c.base) << c.version;
}

TEST(VersionMismatch, ComparesBasesOnly) {
  EXPECT_FALSE(version::mismatch("0.1.3"));
  EXPECT_FALSE(version::mismatch("0.1.3-rc1"));
  EXPECT_FALSE(version::mismatch("0.1.3."));
  EXPECT_EQ(version::mismatch("0.2.0"),
            "loaded transcribe library is 0.2.0, but these bindings were generated for 0.1.3 (base versions must "
            "match pre-1.0)");
  EXPECT_TRUE(version::mismatch("0.1.30"));
  EXPECT_TRUE(version::mismatch(""));
}

// The verdict is computed once per process, so each engine version gets a fresh
// process: the child loads twice and exits 0 only when both loads end as expected.
[[noreturn]] void load_twice_with_engine_version(const char* engine_version, const std::string& expected_error) {
  int failures = 0;
  {
    // Gone before the exit, which runs no destructors: the folder is not left behind.
    testkit::TempDir dir;
    testkit::write_text(dir / "m.gguf", "model");
    stub_engine::script().version = engine_version;
    for (int i = 0; i < 2; ++i) {
      auto m = Model::load_with(dir / "m.gguf", {});
      const std::string got = m ? std::string() : m.error().display();
      if (got != expected_error) {
        std::fprintf(stderr, "load %d: got \"%s\"\n", i, got.c_str());
        ++failures;
      }
      if (!m && m.error().kind != ErrorKind::VersionMismatch && !expected_error.empty()) ++failures;
    }
  }
  std::_Exit(failures == 0 ? 0 : 1);
}

TEST(VersionCheckDeathTest, AcceptsAPreReleaseOfTheSameBase) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(load_twice_with_engine_version("0.1.3-rc1", ""), ::testing::ExitedWithCode(0), "");
}

TEST(VersionCheckDeathTest, RefusesEveryLoadFromAnotherBase) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(load_twice_with_engine_version(
                  "0.2.0",
                  "native library version mismatch: loaded transcribe library is 0.2.0, but these bindings were "
                  "generated for 0.1.3 (base versions must match pre-1.0)"),
              ::testing::ExitedWithCode(0), "");
}

TEST(VersionCheckDeathTest, ANullVersionIsAMismatch) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        stub_engine::script().version.reset();
        auto r = version::ensure_compatible();
        std::_Exit(!r && r.error().kind == ErrorKind::VersionMismatch ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace transcription::larynx
