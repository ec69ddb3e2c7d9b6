#pragma once
// The reference fixtures of tools/reference: a JSON file `<family>/reference.json` of
// inputs, expected outputs and the weights of a family's tiny model (inline, or as an
// index into a float32 blob beside it), which a test puts into its tiny model file
// before comparing the engine's run with the independent computation.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/dump_testutil.h"
#include "tests/testkit/gguf_builder.h"
#include "tests/testkit/testkit.h"
#include "tests/testkit/tiny_gguf.h"

namespace transcribe::testutil {

// Reads the fixture `<family>/reference.json` into fx.
inline void read_reference(const std::string& family, nlohmann::json& fx) {
  std::ifstream in(testkit::fixture(family + "/reference.json"));
  ASSERT_TRUE(in.good()) << family;
  in >> fx;
}

// The fixture `<family>/reference.json`, read once for the whole test program.
inline const nlohmann::json& cached_reference(const std::string& family) {
  static std::map<std::string, nlohmann::json> read;
  auto it = read.find(family);
  if (it == read.end()) {
    std::ifstream in(testkit::fixture(family + "/reference.json"));
    it = read.emplace(family, nlohmann::json::parse(in)).first;
  }
  return it->second;
}

// Writes every weight of `weights` ({"<name>": {"ne": [...], "data": [...]}}) into b as
// an F32 tensor, for a family whose test writes its model file key by key.
inline void add_weights(const nlohmann::json& weights, testkit::GgufBuilder& b) {
  for (const auto& [name, w] : weights.items()) {
    b.tensor_f32(name, w["ne"].get<std::vector<int64_t>>(), w["data"].get<std::vector<float>>());
  }
}

// Puts every weight of `weights` ({"<name>": {"ne": [...], "data": [...]}}) into m,
// which must hold a tensor of that name and shape.
inline void put_weights(const nlohmann::json& weights, testkit::TinyGguf& m) {
  for (const auto& [name, w] : weights.items()) {
    ASSERT_EQ(m.tensors.count(name), 1u) << name;
    ASSERT_EQ(m.tensors[name].ne, w["ne"].get<std::vector<int64_t>>()) << name;
    m.tensors[name].values = w["data"].get<std::vector<float>>();
  }
}

// Gives every tensor of m its values from `tensors` ({"<name>": {"ne", "data"}}, which
// may hold more than weights), where each must stand with m's shape.
inline void take_tensor_values(const nlohmann::json& tensors, testkit::TinyGguf& m) {
  for (auto& [name, spec] : m.tensors) {
    ASSERT_TRUE(tensors.contains(name)) << name;
    const std::vector<int64_t> ne = tensors[name]["ne"];
    ASSERT_EQ(ne, spec.ne) << name;
    spec.values = tensors[name]["data"].get<std::vector<float>>();
  }
}

// Reads `<family>/reference.json` into fx and puts every weight of the float32 blob
// `<family>/reference_weights.f32` into m, as the JSON's "weights" index ({"name", "ne",
// "offset"} in order) places them; m must hold exactly those tensors with those shapes.
inline void read_blob_reference(const std::string& family, nlohmann::json& fx, testkit::TinyGguf& m) {
  read_reference(family, fx);
  if (::testing::Test::HasFatalFailure()) return;
  const std::vector<float> blob = read_f32(testkit::fixture(family + "/reference_weights.f32"));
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

// A test against a reference fixture: the fixture as fx_, and a folder for the tiny
// model file made from it (path_).
class ReferenceTest : public ::testing::Test {
 protected:
  std::vector<float> values(const char* name) const { return fx_[name].get<std::vector<float>>(); }
  const nlohmann::json& params() const { return fx_["params"]; }

  nlohmann::json fx_;
  testkit::TempDir dir_;
  std::string path_;
};

}  // namespace transcribe::testutil
