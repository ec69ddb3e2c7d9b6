#pragma once
// A tiny model file held as two editable maps, keys and tensors, so a test can change
// or drop any entry before the file is written. Tensors without given values are
// filled from a seeded generator (offset + scale * uniform[-1, 1)), one seed per
// tensor in name order, and quantised to their type.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"
#include "tests/testkit/gguf_builder.h"

namespace testkit {
// A tensor of the file: its type, sizes and values (seeded when `values` is empty).
struct TensorSpec {
  ggml_type type = GGML_TYPE_F32;
  std::vector<int64_t> ne;
  float scale = 0.3f;
  float offset = 0.0f;
  std::vector<float> values;
};

class TinyGguf {
 public:
  using Step = std::function<void(GgufBuilder&)>;

  // The seeded tensors take the seeds first_seed + 1, first_seed + 2, ...
  explicit TinyGguf(uint32_t first_seed) : first_seed_(first_seed) {}

  void str(const std::string& key, const std::string& v);
  void num(const std::string& key, gguf_type type, double v);
  void u32(const std::string& key, double v) { num(key, GGUF_TYPE_UINT32, v); }
  void f32(const std::string& key, double v) { num(key, GGUF_TYPE_FLOAT32, v); }
  void str_arr(const std::string& key, const std::vector<std::string>& v);
  void i32_arr(const std::string& key, const std::vector<double>& v);

  void put(const std::string& name, ggml_type type, std::vector<int64_t> ne, float scale = 0.3f, float offset = 0.0f);
  // Every element of the tensor `name` set to x.
  void fill(const std::string& name, float x);

  // Writes the file (throws std::runtime_error on failure) and returns its path.
  std::string write(const std::filesystem::path& path) const;

  std::map<std::string, Step> keys;
  std::map<std::string, TensorSpec> tensors;

 private:
  uint32_t first_seed_;
};

}  // namespace testkit
