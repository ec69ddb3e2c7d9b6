#pragma once
// Test helpers for the graph building blocks: a host context whose tensors hold their
// data, graph compute on the CPU, and the JSON reference fixtures of tools/reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ggml-cpu.h"
#include "ggml.h"
#include "tests/testkit/testkit.h"

namespace transcribe::blocks_test {

// A ggml context that allocates tensor data on the host, so graphs built in it can be
// computed directly.
class HostGraph {
 public:
  explicit HostGraph(size_t mem_bytes = size_t{64} << 20) {
    ggml_init_params ip{mem_bytes, nullptr, false};
    ctx_ = ggml_init(ip);
  }
  ~HostGraph() { ggml_free(ctx_); }
  HostGraph(const HostGraph&) = delete;
  HostGraph& operator=(const HostGraph&) = delete;

  ggml_context* ctx() const { return ctx_; }

  ggml_tensor* tensor(std::initializer_list<int64_t> ne, const std::vector<float>& data,
                      ggml_type type = GGML_TYPE_F32) {
    return tensor(std::vector<int64_t>(ne), data, type);
  }
  ggml_tensor* tensor(const std::vector<int64_t>& shape, const std::vector<float>& data,
                      ggml_type type = GGML_TYPE_F32) {
    ggml_tensor* t = ggml_new_tensor(ctx_, type, static_cast<int>(shape.size()), shape.data());
    set(t, data);
    return t;
  }
  ggml_tensor* filled(std::initializer_list<int64_t> ne, float value, ggml_type type = GGML_TYPE_F32) {
    std::vector<int64_t> shape(ne);
    ggml_tensor* t = ggml_new_tensor(ctx_, type, static_cast<int>(shape.size()), shape.data());
    set(t, std::vector<float>(static_cast<size_t>(ggml_nelements(t)), value));
    return t;
  }
  ggml_tensor* ints(std::initializer_list<int64_t> ne, const std::vector<int64_t>& v, ggml_type type) {
    std::vector<int64_t> shape(ne);
    ggml_tensor* t = ggml_new_tensor(ctx_, type, static_cast<int>(shape.size()), shape.data());
    for (size_t i = 0; i < v.size(); ++i) {
      if (type == GGML_TYPE_I32) static_cast<int32_t*>(t->data)[i] = static_cast<int32_t>(v[i]);
      else static_cast<int64_t*>(t->data)[i] = v[i];
    }
    return t;
  }

  static void set(ggml_tensor* t, const std::vector<float>& data) {
    EXPECT_EQ(static_cast<int64_t>(data.size()), ggml_nelements(t));
    if (t->type == GGML_TYPE_F32) {
      std::copy(data.begin(), data.end(), static_cast<float*>(t->data));
    } else {
      ggml_fp32_to_fp16_row(data.data(), static_cast<ggml_fp16_t*>(t->data), ggml_nelements(t));
    }
  }

  // Builds the graph of `out` (plus whatever was expanded into `gf` before) and runs it.
  std::vector<float> compute(ggml_tensor* out, int threads = 2, ggml_cgraph* gf = nullptr) {
    if (gf == nullptr) gf = new_graph();
    ggml_build_forward_expand(gf, out);
    EXPECT_EQ(ggml_graph_compute_with_ctx(ctx_, gf, threads), GGML_STATUS_SUCCESS);
    return read(out);
  }
  ggml_cgraph* new_graph() { return ggml_new_graph_custom(ctx_, 8192, false); }

  // Values of a (possibly strided) F32 tensor in logical order.
  static std::vector<float> read(const ggml_tensor* t) {
    std::vector<float> v;
    v.reserve(static_cast<size_t>(ggml_nelements(t)));
    for (int64_t i3 = 0; i3 < t->ne[3]; ++i3)
      for (int64_t i2 = 0; i2 < t->ne[2]; ++i2)
        for (int64_t i1 = 0; i1 < t->ne[1]; ++i1)
          for (int64_t i0 = 0; i0 < t->ne[0]; ++i0) {
            const char* p = static_cast<const char*>(t->data) + i0 * t->nb[0] + i1 * t->nb[1] +
                            i2 * t->nb[2] + i3 * t->nb[3];
            v.push_back(t->type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(*reinterpret_cast<const ggml_fp16_t*>(p))
                                                 : *reinterpret_cast<const float*>(p));
          }
    return v;
  }

 private:
  ggml_context* ctx_ = nullptr;
};

// A reference fixture written by tools/reference/blocks_*.py, or by another of those
// scripts into its own `folder`.
class Fixture {
 public:
  explicit Fixture(const std::string& name, const std::string& folder = "blocks") {
    std::ifstream in(testkit::fixture(folder + "/" + name));
    EXPECT_TRUE(in.good()) << name;
    in >> j_;
  }
  const nlohmann::json& params() const { return j_["params"]; }
  std::vector<float> data(const std::string& name) const { return entry(name)["data"].get<std::vector<float>>(); }
  std::vector<int64_t> ne(const std::string& name) const { return entry(name)["ne"].get<std::vector<int64_t>>(); }
  // The fixture tensor in `g`, optionally converted to another element type.
  ggml_tensor* load(HostGraph& g, const std::string& name, ggml_type type = GGML_TYPE_F32) const {
    return g.tensor(ne(name), data(name), type);
  }

 private:
  const nlohmann::json& entry(const std::string& name) const {
    const auto& t = j_["tensors"];
    EXPECT_TRUE(t.contains(name)) << name;
    return t[name];
  }
  nlohmann::json j_;
};

inline void expect_near_all(const std::vector<float>& got, const std::vector<float>& want, float tol,
                            const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  float worst = 0;
  size_t at = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const float e = std::fabs(got[i] - want[i]);
    if (std::isnan(e) || e > worst) {
      worst = std::isnan(e) ? INFINITY : e;
      at = i;
    }
  }
  EXPECT_LE(worst, tol) << what << ": element " << at << " got " << got[at] << " want " << want[at];
}

}  // namespace transcribe::blocks_test
