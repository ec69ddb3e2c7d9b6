#pragma once
// A model file on disk and a fresh engine script for each test of the binding.
#include <gtest/gtest.h>

#include "tests/testkit/testkit.h"
#include "transcription/larynx/fake_engine.h"

namespace transcription::stub_engine {

class StubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset();
    testkit::write_text(model_path(), "model");
  }
  void TearDown() override {
    EXPECT_EQ(models_alive(), 0) << "a native model outlived its test";
    EXPECT_EQ(sessions_alive(), 0) << "a native session outlived its test";
    reset();
  }
  std::filesystem::path model_path() const { return dir / "m.gguf"; }

  testkit::TempDir dir;
};

}  // namespace transcription::stub_engine
