#pragma once
// Test fixtures the family tests share: a test that writes tiny model files into its own
// folder and captures the engine's log, and one that also keeps a model open for the
// whole test.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "engine/core/engine.h"
#include "engine/core/log_capture_for_tests.h"
#include "tests/testkit/testkit.h"
#include "transcribe.h"

namespace transcribe::testutil {

// `Write(tiny, path)` writes a family's tiny model and returns its path.
template <class Tiny, std::filesystem::path (*Write)(const Tiny&, const std::filesystem::path&)>
class TinyModelTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const Tiny& t, const char* name = "model.gguf") { return Write(t, dir_ / name); }
  testkit::TempDir dir_;
  testing::LogCapture log_;
};

// Opens the default tiny model before each test, as `l_`.
template <class Tiny, std::filesystem::path (*Write)(const Tiny&, const std::filesystem::path&), class Loaded>
class OpenTinyModelTest : public TinyModelTest<Tiny, Write> {
 protected:
  void SetUp() override {
    l_ = std::make_unique<Loaded>(this->write(Tiny{}));
    ASSERT_EQ(l_->status, TRANSCRIBE_OK);
  }
  std::unique_ptr<Loaded> l_;
};

// Installs an abort callback that counts its calls in `calls` and always asks to stop.
inline void abort_at_once(transcribe_session& s, int& calls) {
  s.abort_callback = [](void* n) {
    ++*static_cast<int*>(n);
    return true;
  };
  s.abort_user_data = &calls;
}

}  // namespace transcribe::testutil
