#include "tests/testkit/gguf_builder.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>

namespace testkit {
namespace {

template <class T>
std::vector<uint8_t> as_bytes(const std::vector<T>& v) {
  std::vector<uint8_t> out(v.size() * sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), v.data(), out.size());
  return out;
}

// Converts numbers to the element type's bytes; BOOL is stored as one byte.
std::vector<uint8_t> encode(gguf_type type, const std::vector<double>& values) {
  switch (type) {
    case GGUF_TYPE_UINT8: return as_bytes(std::vector<uint8_t>(values.begin(), values.end()));
    case GGUF_TYPE_INT8: return as_bytes(std::vector<int8_t>(values.begin(), values.end()));
    case GGUF_TYPE_UINT16: return as_bytes(std::vector<uint16_t>(values.begin(), values.end()));
    case GGUF_TYPE_INT16: return as_bytes(std::vector<int16_t>(values.begin(), values.end()));
    case GGUF_TYPE_UINT32: return as_bytes(std::vector<uint32_t>(values.begin(), values.end()));
    case GGUF_TYPE_INT32: return as_bytes(std::vector<int32_t>(values.begin(), values.end()));
    case GGUF_TYPE_FLOAT32: return as_bytes(std::vector<float>(values.begin(), values.end()));
    case GGUF_TYPE_UINT64: return as_bytes(std::vector<uint64_t>(values.begin(), values.end()));
    case GGUF_TYPE_INT64: return as_bytes(std::vector<int64_t>(values.begin(), values.end()));
    case GGUF_TYPE_FLOAT64: return as_bytes(values);
    case GGUF_TYPE_BOOL: {
      std::vector<uint8_t> b;
      for (double v : values) b.push_back(v != 0 ? 1 : 0);
      return b;
    }
    default: throw std::invalid_argument("GgufBuilder: not a numeric GGUF type");
  }
}

int64_t element_count(const std::vector<int64_t>& ne) {
  int64_t n = 1;
  for (int64_t d : ne) n *= d;
  return n;
}

size_t byte_size(ggml_type type, const std::vector<int64_t>& ne) {
  if (ne.empty() || ne.size() > GGML_MAX_DIMS) throw std::invalid_argument("GgufBuilder: 1 to 4 dimensions");
  size_t rows = 1;
  for (size_t i = 1; i < ne.size(); ++i) rows *= static_cast<size_t>(ne[i]);
  return ggml_row_size(type, ne[0]) * rows;
}

struct GgufFree {
  void operator()(gguf_context* c) const { gguf_free(c); }
};
struct GgmlFree {
  void operator()(ggml_context* c) const { ggml_free(c); }
};

}  // namespace

std::vector<float> seeded_f32(uint32_t seed, size_t n) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return v;
}

GgufBuilder& GgufBuilder::str(const std::string& key, const std::string& value) {
  keys_.push_back([key, value](gguf_context* c) { gguf_set_val_str(c, key.c_str(), value.c_str()); });
  return *this;
}

GgufBuilder& GgufBuilder::kv(const std::string& key, gguf_type type, double value) {
  std::vector<uint8_t> b = encode(type, {value});
  keys_.push_back([key, type, b](gguf_context* c) {
    const char* k = key.c_str();
    auto set = [&](auto zero, auto setter) {
      decltype(zero) v;
      std::memcpy(&v, b.data(), sizeof v);
      setter(c, k, v);
    };
    switch (type) {
      case GGUF_TYPE_UINT8: set(uint8_t{}, gguf_set_val_u8); break;
      case GGUF_TYPE_INT8: set(int8_t{}, gguf_set_val_i8); break;
      case GGUF_TYPE_BOOL: gguf_set_val_bool(c, k, b[0] != 0); break;
      case GGUF_TYPE_UINT16: set(uint16_t{}, gguf_set_val_u16); break;
      case GGUF_TYPE_INT16: set(int16_t{}, gguf_set_val_i16); break;
      case GGUF_TYPE_UINT32: set(uint32_t{}, gguf_set_val_u32); break;
      case GGUF_TYPE_INT32: set(int32_t{}, gguf_set_val_i32); break;
      case GGUF_TYPE_FLOAT32: set(float{}, gguf_set_val_f32); break;
      case GGUF_TYPE_UINT64: set(uint64_t{}, gguf_set_val_u64); break;
      case GGUF_TYPE_INT64: set(int64_t{}, gguf_set_val_i64); break;
      case GGUF_TYPE_FLOAT64: set(double{}, gguf_set_val_f64); break;
      default: break;
    }
  });
  return *this;
}

GgufBuilder& GgufBuilder::arr(const std::string& key, gguf_type elem_type, const std::vector<double>& values) {
  std::vector<uint8_t> b = encode(elem_type, values);
  const size_t n = values.size();
  keys_.push_back(
      [key, elem_type, b, n](gguf_context* c) { gguf_set_arr_data(c, key.c_str(), elem_type, b.data(), n); });
  return *this;
}

GgufBuilder& GgufBuilder::str_arr(const std::string& key, const std::vector<std::string>& values) {
  keys_.push_back([key, values](gguf_context* c) {
    std::vector<const char*> p;
    for (const auto& s : values) p.push_back(s.c_str());
    gguf_set_arr_str(c, key.c_str(), p.data(), p.size());
  });
  return *this;
}

GgufBuilder& GgufBuilder::tensor(const std::string& name, ggml_type type, const std::vector<int64_t>& ne,
                                 uint32_t seed) {
  const size_t nbytes = byte_size(type, ne);
  const auto n = static_cast<size_t>(element_count(ne));
  std::vector<uint8_t> data;
  if (type == GGML_TYPE_F32) {
    data = as_bytes(seeded_f32(seed, n));
  } else if (type == GGML_TYPE_F16) {
    std::vector<float> f = seeded_f32(seed, n);
    std::vector<ggml_fp16_t> h(n);
    ggml_fp32_to_fp16_row(f.data(), h.data(), static_cast<int64_t>(n));
    data = as_bytes(h);
  } else if (type == GGML_TYPE_I32) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int32_t> dist(-1000, 1000);
    std::vector<int32_t> v(n);
    for (auto& x : v) x = dist(gen);
    data = as_bytes(v);
  } else {
    std::mt19937 gen(seed);
    data.resize(nbytes);
    for (auto& x : data) x = static_cast<uint8_t>(gen());
  }
  return tensor_bytes(name, type, ne, std::move(data));
}

GgufBuilder& GgufBuilder::tensor_f32(const std::string& name, const std::vector<int64_t>& ne,
                                     const std::vector<float>& values) {
  return tensor_bytes(name, GGML_TYPE_F32, ne, as_bytes(values));
}

GgufBuilder& GgufBuilder::tensor_bytes(const std::string& name, ggml_type type, const std::vector<int64_t>& ne,
                                       std::vector<uint8_t> bytes) {
  if (bytes.size() != byte_size(type, ne)) throw std::invalid_argument("GgufBuilder: tensor data size mismatch");
  tensors_.push_back(Tensor{name, type, ne, std::move(bytes)});
  return *this;
}

const std::vector<uint8_t>& GgufBuilder::tensor_data(const std::string& name) const {
  for (const auto& t : tensors_) {
    if (t.name == name) return t.data;
  }
  throw std::out_of_range("GgufBuilder: no tensor " + name);
}

std::filesystem::path GgufBuilder::write(const std::filesystem::path& path) const {
  std::unique_ptr<gguf_context, GgufFree> gguf(gguf_init_empty());
  for (const auto& set : keys_) set(gguf.get());
  ggml_init_params ip{};
  ip.mem_size = (tensors_.size() + 1) * ggml_tensor_overhead();
  ip.no_alloc = true;
  std::unique_ptr<ggml_context, GgmlFree> ctx(ggml_init(ip));
  for (const auto& t : tensors_) {
    ggml_tensor* x = ggml_new_tensor(ctx.get(), t.type, static_cast<int>(t.ne.size()), t.ne.data());
    ggml_set_name(x, t.name.c_str());
    gguf_add_tensor(gguf.get(), x);
    gguf_set_tensor_data(gguf.get(), t.name.c_str(), t.data.data());
  }
  if (!gguf_write_to_file(gguf.get(), path.c_str(), false)) {
    throw std::runtime_error("GgufBuilder: cannot write " + path.string());
  }
  return path;
}

std::vector<uint8_t> GgufBuilder::bytes() const {
  const std::filesystem::path tmp = std::filesystem::temp_directory_path() /
                                    ("gguf-builder-" + std::to_string(std::random_device{}()) + ".gguf");
  write(tmp);
  std::ifstream in(tmp, std::ios::binary);
  std::vector<uint8_t> out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(tmp);
  return out;
}

}  // namespace testkit
