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

bool is_speech_model(std::string_view id) {
  for (const auto& m : speech_models())
    if (m.id == id) return true;
  return false;
}

}  // namespace models
