#pragma once
// Writes large synthetic model files for benchmarks: the GGUF header and tensor table
// first, then each tensor's data generated as it is written, so a model of a few GB
// never sits in memory.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"

namespace bench::bench_model {

// xorshift: fast enough for 600 million values.
struct Random {
  uint64_t s = 0x9E3779B97F4A7C15ull;
  float uniform() {  // [-1, 1)
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<float>(s >> 40) / static_cast<float>(1ull << 23) - 1.0f;
  }
};

// What a tensor is filled with: uniform values of the given scale, or a constant.
struct Fill {
  float scale = 0.0f;
  float constant = 0.0f;
};

class ModelWriter {
 public:
  ModelWriter() : gguf_(gguf_init_empty()) {
    ggml_init_params ip{ggml_tensor_overhead() * 4096, nullptr, true};
    meta_ = ggml_init(ip);
  }
  ~ModelWriter() {
    gguf_free(gguf_);
    ggml_free(meta_);
  }
  ModelWriter(const ModelWriter&) = delete;
  ModelWriter& operator=(const ModelWriter&) = delete;

  gguf_context* gguf() const { return gguf_; }

  void tensor(const std::string& name, ggml_type type, std::vector<int64_t> ne, Fill fill) {
    ggml_tensor* t = ggml_new_tensor(meta_, type, static_cast<int>(ne.size()), ne.data());
    ggml_set_name(t, name.c_str());
    gguf_add_tensor(gguf_, t);
    fills_.push_back(fill);
  }
  // Uniform with the variance of 1 / fan-in, the fan-in being all but the last dimension.
  void weight(const std::string& name, std::vector<int64_t> ne, ggml_type type = GGML_TYPE_F16) {
    int64_t fan_in = 1;
    for (size_t i = 0; i + 1 < ne.size(); ++i) fan_in *= ne[i];
    tensor(name, type, std::move(ne), Fill{std::sqrt(3.0f / static_cast<float>(fan_in)), 0.0f});
  }
  void vec(const std::string& name, int64_t n, float constant = 0.0f, float scale = 0.0f) {
    tensor(name, GGML_TYPE_F32, {n}, Fill{scale, constant});
  }

  // The header and tensor table, then each tensor's data generated as it is written.
  void write(const std::filesystem::path& path) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || !gguf_write_to_file_ptr(gguf_, f, /*only_meta=*/true)) {
      if (f != nullptr) std::fclose(f);
      throw std::runtime_error("cannot write " + path.string());
    }
    const size_t align = gguf_get_alignment(gguf_);
    Random rng;
    std::vector<uint8_t> bytes;
    std::vector<float> values;
    for (int64_t i = 0; i < gguf_get_n_tensors(gguf_); ++i) {
      const ggml_tensor* t = ggml_get_tensor(meta_, gguf_get_tensor_name(gguf_, i));
      const int64_t n = ggml_nelements(t);
      values.resize(static_cast<size_t>(n));
      const Fill fill = fills_[static_cast<size_t>(i)];
      for (float& v : values) v = fill.constant + (fill.scale != 0.0f ? fill.scale * rng.uniform() : 0.0f);
      bytes.assign(GGML_PAD(ggml_nbytes(t), align), 0);
      if (t->type == GGML_TYPE_F16) {
        ggml_fp32_to_fp16_row(values.data(), reinterpret_cast<ggml_fp16_t*>(bytes.data()), n);
      } else if (t->type == GGML_TYPE_F32) {
        std::memcpy(bytes.data(), values.data(), ggml_nbytes(t));
      } else {
        // Quantised types (Q8_0 as the shipped models hold their matrices), row by row.
        ggml_quantize_chunk(t->type, values.data(), bytes.data(), 0, n / t->ne[0], t->ne[0], nullptr);
      }
      std::fwrite(bytes.data(), 1, bytes.size(), f);
    }
    if (std::fclose(f) != 0) throw std::runtime_error("cannot close " + path.string());
  }

 private:
  gguf_context* gguf_;
  ggml_context* meta_;
  std::vector<Fill> fills_;
};

// Seconds of a 220 Hz tone under a slow envelope, with a little noise.
inline std::vector<float> speechlike_audio(int seconds) {
  std::vector<float> pcm(static_cast<size_t>(seconds) * 16000);
  Random rng;
  for (size_t i = 0; i < pcm.size(); ++i) {
    const float t = static_cast<float>(i) / 16000.0f;
    const float envelope = 0.5f + 0.5f * std::sin(6.0f * t);
    pcm[i] = envelope * (0.2f * std::sin(2.0f * 3.14159f * 220.0f * t) + 0.05f * rng.uniform());
  }
  return pcm;
}

}  // namespace bench::bench_model
