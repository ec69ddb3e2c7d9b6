#pragma once
// A loaded speech model. `Model` is a cheap handle: clones and the sessions opened on
// it share one native model, freed when the last of them goes.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transcription/larynx/backend.h"
#include "transcription/larynx/error.h"

namespace transcription::larynx {

class Session;

struct LoadOptions {
  backend::BackendRequest backend = backend::BackendRequest::Auto;
  std::int32_t gpu_device = 0;
};

struct Capabilities {
  std::vector<std::string> languages;  // empty: the model names none
  std::vector<std::string> translate_targets;
  std::int64_t max_audio_ms = 0;  // 0: no known limit
  std::int32_t native_sample_rate = 0;
  bool supports_language_detect = false;
  bool supports_translate = false;
  bool supports_streaming = false;
  bool family_flag = false;
  std::uint8_t max_timestamp_kind = 0;  // 0..4
};

// The native model and the lock that keeps native runs on it one at a time.
struct ModelInner {
  explicit ModelInner(transcribe_model* h) : handle(h) {}
  ~ModelInner() { transcribe_model_free(handle); }
  ModelInner(const ModelInner&) = delete;
  ModelInner& operator=(const ModelInner&) = delete;

  transcribe_model* const handle;
  std::mutex run_mutex;
  bool stream_active = false;  // guarded by run_mutex
};

class Model {
 public:
  // Loads the model file at `path` (its bytes are passed unchanged).
  static std::expected<Model, Error> load_with(const std::filesystem::path& path, const LoadOptions& options);

  Capabilities capabilities() const;
  // The architecture name, e.g. "parakeet" or "whisper".
  std::string arch() const;
  // The backend the model was bound to at load.
  std::string backend() const;
  // A session with the engine's default session parameters; `n_threads` 0 lets the
  // engine choose.
  std::expected<Session, Error> session(std::int32_t n_threads = 0) const;

 private:
  friend class Session;
  explicit Model(std::shared_ptr<ModelInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<ModelInner> inner_;
};

}  // namespace transcription::larynx
