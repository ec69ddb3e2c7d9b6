// Feeds arbitrary bytes to the model loader as a file: model files are outside input,
// so no header may crash the engine or make it read or allocate past the file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/core/backends.h"
#include "engine/core/engine.h"
#include "engine/core/model_loader.h"
#include "ggml-alloc.h"
#include "transcribe.h"

namespace {

const std::string& scratch_path() {
  static const std::string path = "/tmp/murmel-model-load-fuzz-" + std::to_string(getpid()) + ".gguf";
  return path;
}

// What every family's load does with an opened file, short of building a graph.
void load_like_a_family(const std::string& path) {
  transcribe::Loader loader;
  if (loader.open(path.c_str()) != TRANSCRIBE_OK) return;
  transcribe_model model;
  transcribe::read_capability_kv(loader.gguf, model.caps);
  transcribe::read_languages_kv(loader.gguf, model);
  std::vector<float> window;
  transcribe::load_common::read_f32_tensor_checked(loader.gguf, path.c_str(), "frontend.window", 0, "fuzz", window);
  transcribe::load_common::WeightFile weights;
  if (transcribe::load_common::open_weights(path.c_str(), "fuzz", weights) != TRANSCRIBE_OK) return;
  if (ggml_get_first_tensor(weights.ctx) == nullptr) return;
  static transcribe::BackendPlan plan;
  if (plan.primary == nullptr && transcribe::load_common::init_backends(1, 0, "fuzz", plan) != TRANSCRIBE_OK) return;
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(weights.ctx, plan.primary);
  if (buf == nullptr) return;
  transcribe::load_common::stream_tensor_data(path.c_str(), weights.gguf, weights.ctx, "fuzz");
  transcribe::safe_buffer_free(buf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    transcribe_log_set(nullptr, nullptr);
    return true;
  }();
  (void)quiet;
  const std::string& path = scratch_path();
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  transcribe_model* model = nullptr;
  transcribe_model_load_file(path.c_str(), nullptr, &model);
  transcribe_model_free(model);
  load_like_a_family(path);
  std::remove(path.c_str());
  return 0;
}
