#pragma once
// Test helper: a gtest fixture that writes tiny parakeet model files and loads them
// through the engine's public entry point on the CPU backend, capturing the log.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/core/log_capture_for_tests.h"
#include "engine/families/parakeet/model.h"
#include "engine/families/parakeet/tiny_model_for_tests.h"
#include "tests/testkit/testkit.h"

namespace transcribe::parakeet_test {

class LoadFixture : public ::testing::Test {
 protected:
  struct Free {
    void operator()(transcribe_model* m) const { transcribe_model_free(m); }
  };
  using Model = std::unique_ptr<transcribe_model, Free>;

  transcribe_status load(const TinyModel& m, Model& out) {
    const std::string path = m.write(dir_ / ("m" + std::to_string(n_++) + ".gguf"));
    transcribe_model* raw = nullptr;
    transcribe_model_load_params p{};
    transcribe_model_load_params_init(&p);
    p.backend = TRANSCRIBE_BACKEND_CPU;
    const transcribe_status st = transcribe_model_load_file(path.c_str(), &p, &raw);
    out.reset(raw);
    return st;
  }
  static const parakeet::ParakeetModel& pk(const Model& m) {
    return *static_cast<const parakeet::ParakeetModel*>(m.get());
  }

  testkit::TempDir dir_;
  int n_ = 0;
  testing::LogCapture log_;
};

}  // namespace transcribe::parakeet_test
