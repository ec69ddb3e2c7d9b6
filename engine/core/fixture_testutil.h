#pragma once
// Test fixtures the family tests share: a test that writes tiny model files into its own
// folder and captures the engine's log, and one that also keeps a model open for the
// whole test.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/engine.h"
#include "engine/core/log_capture_for_tests.h"
#include "tests/testkit/testkit.h"
#include "transcribe.h"

namespace transcribe::testutil {

// A file a test expects the load to refuse: how `edit` spoils a tiny model, and the
// text the refusal must log.
template <class Model>
struct Refusal {
  const char* what;
  std::function<void(Model&)> edit;
  std::string message;
};

// `Write(tiny, path)` writes a family's tiny model and returns its path.
template <class Tiny, std::filesystem::path (*Write)(const Tiny&, const std::filesystem::path&)>
class TinyModelTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const Tiny& t, const char* name = "model.gguf") { return Write(t, dir_ / name); }

  // Each case's file fails to load with status 4 and no model, its message logged as
  // an error. Model is Tiny or a family's richer tiny model built on it.
  template <class Model = Tiny>
  void expect_refused(const std::vector<Refusal<Model>>& cases) {
    for (const Refusal<Model>& c : cases) {
      log_.clear();
      Model m;
      c.edit(m);
      transcribe_model* model = nullptr;
      EXPECT_EQ(transcribe_model_load_file(write(m).c_str(), nullptr, &model), TRANSCRIBE_ERR_GGUF) << c.what;
      EXPECT_EQ(model, nullptr) << c.what;
      EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, c.message)) << c.what << "\n" << log_.all();
      transcribe_model_free(model);
    }
  }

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
