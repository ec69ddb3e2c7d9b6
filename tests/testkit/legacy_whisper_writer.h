#pragma once
// Writes model files in the older single-file Whisper format ("lmgg" magic) for tests:
// the eleven geometry numbers, the mel filter rows, the vocabulary and the tensors, e.g.
//
//   testkit::LegacyWhisperWriter w;
//   w.n_vocab = 51865;
//   w.tensor_f32("decoder.ln.bias", {384}, values);
//   w.write(dir / "model.bin");
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ggml.h"

namespace testkit {

struct LegacyWhisperWriter {
  int32_t n_vocab = 51865;
  int32_t n_audio_ctx = 1500;
  int32_t n_audio_state = 16;
  int32_t n_audio_head = 2;
  int32_t n_audio_layer = 1;
  int32_t n_text_ctx = 32;
  int32_t n_text_state = 16;
  int32_t n_text_head = 2;
  int32_t n_text_layer = 1;
  int32_t n_mels = 80;
  int32_t file_type = 0;
  std::vector<float> mel_filters;   // n_mels rows of 201; zeros when empty
  std::vector<std::string> vocab;   // raw bytes, id = position

  struct Tensor {
    std::string name;
    ggml_type type;
    std::vector<int64_t> ne;  // innermost first
    std::vector<uint8_t> data;
  };
  std::vector<Tensor> tensors;

  // F32 values converted to `type` (F32, F16 or a quantised type).
  LegacyWhisperWriter& tensor(const std::string& name, ggml_type type, const std::vector<int64_t>& ne,
                              const std::vector<float>& values);
  LegacyWhisperWriter& tensor_f32(const std::string& name, const std::vector<int64_t>& ne,
                                  const std::vector<float>& values) {
    return tensor(name, GGML_TYPE_F32, ne, values);
  }

  std::string bytes() const;
  // Writes the file (throws std::runtime_error on failure) and returns its path.
  std::filesystem::path write(const std::filesystem::path& path) const;
};

}  // namespace testkit
