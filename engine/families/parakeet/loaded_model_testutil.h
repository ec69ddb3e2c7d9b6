#pragma once
// Test helper: a tiny parakeet model written to a file, loaded through the engine's
// public entry point on the CPU backend, with one session on it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/families/parakeet/model.h"
#include "engine/families/parakeet/tiny_model_for_tests.h"
#include "tests/testkit/testkit.h"
#include "transcribe.h"

namespace transcribe::parakeet_test {

struct ModelFree {
  void operator()(transcribe_model* m) const { transcribe_model_free(m); }
};
struct SessionFree {
  void operator()(transcribe_session* s) const { transcribe_session_free(s); }
};
using ModelPtr = std::unique_ptr<transcribe_model, ModelFree>;
using SessionPtr = std::unique_ptr<transcribe_session, SessionFree>;

class LoadedModel {
 public:
  // Writes and loads the file; check ok() (the engine's status is in status()).
  explicit LoadedModel(const TinyModel& tiny, int32_t n_threads = 2) {
    const std::string path = tiny.write(dir_ / "model.gguf");
    transcribe_model_load_params lp{};
    transcribe_model_load_params_init(&lp);
    lp.backend = TRANSCRIBE_BACKEND_CPU;
    transcribe_model* m = nullptr;
    status_ = transcribe_model_load_file(path.c_str(), &lp, &m);
    model_.reset(m);
    if (status_ != TRANSCRIBE_OK) return;
    transcribe_session_params sp{};
    transcribe_session_params_init(&sp);
    sp.n_threads = n_threads;
    transcribe_session* s = nullptr;
    status_ = transcribe_session_init(m, &sp, &s);
    session_.reset(s);
  }

  bool ok() const { return status_ == TRANSCRIBE_OK && session_ != nullptr; }
  transcribe_status status() const { return status_; }
  transcribe_session* session() const { return session_.get(); }
  parakeet::ParakeetModel& model() const { return *static_cast<parakeet::ParakeetModel*>(model_.get()); }
  parakeet::ParakeetSession& pk_session() const { return *static_cast<parakeet::ParakeetSession*>(session_.get()); }

 private:
  testkit::TempDir dir_;
  transcribe_status status_ = TRANSCRIBE_ERR_INVALID_ARGUMENT;
  ModelPtr model_;
  SessionPtr session_;
};

// The default run parameters with the given timestamp granularity (1, the default: tokens).
inline transcribe_run_params run_params(int32_t granularity = 1) {
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.timestamp_granularity = granularity;
  return p;
}

}  // namespace transcribe::parakeet_test
