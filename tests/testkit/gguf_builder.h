#pragma once
// Writes small GGUF model files for tests through ggml's own GGUF writer: keys with an
// explicit GGUF type, arrays, and tensors filled from a seeded generator, e.g.
//
//   testkit::GgufBuilder b;
//   b.arch("medasr").str("stt.variant", "tiny").kv("stt.medasr.n_mels", GGUF_TYPE_UINT32, 80)
//    .tensor("enc.w", GGML_TYPE_F16, {512, 80}, /*seed=*/7);
//   auto path = b.write(dir / "model.gguf");
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"

namespace testkit {

// The values tensor(..., seed) writes for an F32 tensor of n elements (uniform in
// [-1, 1)); F16 tensors hold the same values rounded to half precision.
std::vector<float> seeded_f32(uint32_t seed, size_t n);

class GgufBuilder {
 public:
  // "general.architecture".
  GgufBuilder& arch(const std::string& name) { return str("general.architecture", name); }
  GgufBuilder& str(const std::string& key, const std::string& value);
  // A scalar of the given numeric or BOOL type; value is converted to that type.
  GgufBuilder& kv(const std::string& key, gguf_type type, double value);
  // An array of the given numeric or BOOL element type.
  GgufBuilder& arr(const std::string& key, gguf_type elem_type, const std::vector<double>& values);
  GgufBuilder& str_arr(const std::string& key, const std::vector<std::string>& values);

  // A tensor of sizes ne (innermost first) filled from a seeded generator: uniform floats
  // for F32 and F16, small integers for I32, random bytes for any other type.
  GgufBuilder& tensor(const std::string& name, ggml_type type, const std::vector<int64_t>& ne, uint32_t seed = 1);
  GgufBuilder& tensor_f32(const std::string& name, const std::vector<int64_t>& ne, const std::vector<float>& values);
  GgufBuilder& tensor_bytes(const std::string& name, ggml_type type, const std::vector<int64_t>& ne,
                            std::vector<uint8_t> bytes);

  // Writes the file (throws std::runtime_error on failure) and returns its path.
  std::filesystem::path write(const std::filesystem::path& path) const;
  // The bytes write() would produce.
  std::vector<uint8_t> bytes() const;

  // The bytes of a tensor as written, for comparing with what a loader read.
  const std::vector<uint8_t>& tensor_data(const std::string& name) const;

 private:
  struct Tensor {
    std::string name;
    ggml_type type;
    std::vector<int64_t> ne;
    std::vector<uint8_t> data;
  };
  std::vector<std::function<void(gguf_context*)>> keys_;
  std::vector<Tensor> tensors_;
};

}  // namespace testkit
