#pragma once
// The reference fixtures of both granite families: a JSON file of inputs, expected
// outputs and a weight index, and a float32 blob holding every weight of the tiny model
// in that index's order.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/testkit/testkit.h"
#include "tests/testkit/tiny_gguf.h"

namespace granite_reference {

// Reads `<dir>/reference.json` into fx and puts every weight of the blob into m, which
// must hold exactly those tensors with those shapes.
inline void load_fixture(const std::string& dir, nlohmann::json& fx, testkit::TinyGguf& m) {
  std::ifstream in(testkit::fixture(dir + "/reference.json"));
  ASSERT_TRUE(in.good()) << dir;
  in >> fx;
  std::ifstream bin(testkit::fixture(dir + "/reference_weights.f32"), std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(bin)), std::istreambuf_iterator<char>());
  std::vector<float> blob(bytes.size() / sizeof(float));
  std::memcpy(blob.data(), bytes.data(), blob.size() * sizeof(float));
  size_t replaced = 0;
  for (const auto& w : fx["weights"]) {
    const std::string name = w["name"].get<std::string>();
    ASSERT_EQ(m.tensors.count(name), 1u) << name;
    auto& spec = m.tensors[name];
    ASSERT_EQ(spec.ne, w["ne"].get<std::vector<int64_t>>()) << name;
    size_t n = 1;
    for (int64_t e : spec.ne) n *= static_cast<size_t>(e);
    const size_t off = w["offset"].get<size_t>();
    ASSERT_LE(off + n, blob.size()) << name;
    spec.values.assign(blob.begin() + static_cast<ptrdiff_t>(off), blob.begin() + static_cast<ptrdiff_t>(off + n));
    ++replaced;
  }
  ASSERT_EQ(replaced, m.tensors.size()) << "every weight comes from the reference";
}

inline void expect_near_all(const std::vector<float>& got, const std::vector<float>& want, float tol,
                            const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], tol) << what << " element " << i;
}

}  // namespace granite_reference
