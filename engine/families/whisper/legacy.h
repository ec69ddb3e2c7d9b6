#pragma once
// Whisper models in the older single-file format. The file carries no key-values, so
// everything a GGUF file would state is derived from its geometry and Whisper's fixed
// conventions; the tensors are renamed to the family's names, after which the model is
// the same object the GGUF path builds.
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "transcribe.h"

namespace transcribe::whisper {

// Language codes in token order.
extern const std::array<std::string_view, 100> k_whisper_lang_codes;
// Ids suppressed on every row for every legacy model.
extern const std::array<int32_t, 88> k_whisper_suppress_tokens;

// Legacy name → family name; flattened tensors become one-dimensional.
struct StaticRename {
  const char* legacy;
  const char* canonical;
  bool flatten;
};
// The same for one layer: both patterns take the layer index at "%d".
struct LayeredRename {
  const char* legacy;
  const char* canonical;
};

extern const std::array<StaticRename, 11> k_static_renames;
extern const std::array<LayeredRename, 15> k_encoder_layer_renames;
extern const std::array<LayeredRename, 24> k_decoder_layer_renames;

// w[i] = 0.5 (1 - cos(2 pi i / n)), in double precision, stored as float.
std::vector<float> hann_periodic(int n);

}  // namespace transcribe::whisper
