#include "models/catalog.h"

#include <array>

namespace models {

namespace {

// Speech models in catalog order; the first one is the recommended model of rank 1.
const std::array<CatalogModel, 3>& speech_models() {
  static const std::array<CatalogModel, 3> models = {{
      {"murmel/parakeet-unified-en-0.6b-gguf"},
      {"murmel/nemotron-3.5-asr-streaming-0.6b-gguf"},
      {"murmel/whisper-tiny-gguf"},
  }};
  return models;
}

}  // namespace

const CatalogModel& recommended_model() { return speech_models().front(); }

std::optional<CatalogModel> find_model(std::string_view id) {
  for (const auto& m : speech_models())
    if (m.id == id) return m;
  return std::nullopt;
}

bool is_speech_model(std::string_view id) { return find_model(id).has_value(); }

// Model downloads are not part of this build, so no catalog model is ever on disk.
bool is_downloaded(const CatalogModel&) { return false; }
std::optional<std::filesystem::path> model_path(const CatalogModel&) { return std::nullopt; }
std::optional<std::filesystem::path> ensure_silero_vad_model(const std::filesystem::path&) { return std::nullopt; }

}  // namespace models
