#include "tests/testkit/tiny_gguf.h"

#include <utility>

#include "tests/testkit/testkit.h"

namespace testkit {
namespace {
size_t count(const std::vector<int64_t>& ne) {
  size_t n = 1;
  for (int64_t e : ne) n *= static_cast<size_t>(e);
  return n;
}

}  // namespace

void TinyGguf::str(const std::string& key, const std::string& v) {
  keys[key] = [key, v](GgufBuilder& b) { b.str(key, v); };
}

void TinyGguf::num(const std::string& key, gguf_type type, double v) {
  keys[key] = [key, type, v](GgufBuilder& b) { b.kv(key, type, v); };
}

void TinyGguf::str_arr(const std::string& key, const std::vector<std::string>& v) {
  keys[key] = [key, v](GgufBuilder& b) { b.str_arr(key, v); };
}

void TinyGguf::i32_arr(const std::string& key, const std::vector<double>& v) {
  keys[key] = [key, v](GgufBuilder& b) { b.arr(key, GGUF_TYPE_INT32, v); };
}

void TinyGguf::put(const std::string& name, ggml_type type, std::vector<int64_t> ne, float scale, float offset) {
  tensors[name] = TensorSpec{type, std::move(ne), scale, offset, {}};
}

void TinyGguf::fill(const std::string& name, float x) {
  tensors[name].values.assign(count(tensors[name].ne), x);
}

std::string TinyGguf::write(const std::filesystem::path& path) const {
  GgufBuilder b;
  for (const auto& [k, step] : keys) step(b);
  uint32_t seed = first_seed_;
  for (const auto& [name, spec] : tensors) {
    const size_t n = count(spec.ne);
    std::vector<float> v = spec.values;
    if (v.empty()) {
      v = seeded_f32(++seed, n);
      for (float& x : v) x = spec.offset + spec.scale * x;
    }
    if (spec.type == GGML_TYPE_F32) {
      b.tensor_f32(name, spec.ne, v);
      continue;
    }
    const int64_t row = spec.ne[0];
    const int64_t rows = static_cast<int64_t>(n) / row;
    std::vector<uint8_t> bytes(ggml_row_size(spec.type, row) * static_cast<size_t>(rows));
    ggml_quantize_chunk(spec.type, v.data(), bytes.data(), 0, rows, row, nullptr);
    b.tensor_bytes(name, spec.type, spec.ne, std::move(bytes));
  }
  return b.write(path).string();
}

}  // namespace testkit
