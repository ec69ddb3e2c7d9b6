#pragma once
// Test helpers of the cohere_asr family: tiny model files with the real keys and tensor
// names (128 mels, subsampling 8, small widths, a sentencepiece vocabulary holding the
// prompt pieces and an end token, F16 point-wise convolutions, batch norms with
// non-trivial statistics), optionally carrying the weights of the torch reference
// fixture; and an owned model and session over the C interface.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "engine/core/reference_testutil.h"
#include "engine/core/session_testutil.h"
#include "engine/families/cohere/model.h"
#include "engine/families/cohere/model_table_testutil.h"
#include "ggml.h"
#include "gguf.h"
#include "tests/testkit/gguf_builder.h"
#include "tests/testkit/testkit.h"
#include "transcribe.h"

namespace transcribe::cohere_test {

inline const nlohmann::json& reference() {
  return testutil::cached_reference("cohere");
}

// The fixture's geometry.
inline Tiny from_reference() {
  const auto& p = reference()["params"];
  Tiny t;
  t.channels = p["channels"];
  t.d = p["d"];
  t.heads = p["enc_heads"];
  t.ff = p["ff"];
  t.kernel = p["kernel"];
  t.enc_layers = p["enc_layers"];
  t.hidden = p["hidden"];
  t.dec_heads = p["dec_heads"];
  t.inner = p["inner"];
  t.dec_layers = p["dec_layers"];
  t.max_seq_len = p["max_seq_len"];
  t.use_reference = true;
  return t;
}

// Seeded values: norms and batch-norm scales near 1, variances positive, the rest small.
inline std::vector<float> seeded_values(const TensorSpec& s, uint32_t seed) {
  size_t n = 1;
  for (int64_t e : s.ne) n *= static_cast<size_t>(e);
  std::vector<float> v = testkit::seeded_f32(seed, n);
  const bool unit = (s.name.find("norm") != std::string::npos && s.name.ends_with(".weight")) ||
                    s.name.ends_with("conv.bn.weight");
  for (float& x : v) {
    if (s.name.ends_with("running_var")) {
      x = 0.5f + 0.4f * x;
    } else if (unit) {
      x = 1.0f + 0.1f * x;
    } else {
      x = s.ne.size() > 1 && s.ne[0] > 1 ? x / std::sqrt(static_cast<float>(s.ne[0])) : 0.2f * x;
    }
  }
  return v;
}

inline std::vector<uint8_t> encode(const TensorSpec& s, const std::vector<float>& v) {
  return testutil::encode_values(s.type, s.ne[0], v);
}

// The values write_gguf stores for a tensor of a seeded model (before any F16 rounding).
inline std::vector<float> file_values(const Tiny& t, const std::string& name) {
  uint32_t seed = t.seed * 1000;
  for (const TensorSpec& s : tensors(t)) {
    ++seed;
    if (s.name == name) return seeded_values(s, seed);
  }
  return {};
}

inline std::filesystem::path write_gguf(const Tiny& t, const std::filesystem::path& path) {
  testkit::GgufBuilder b;
  add_keys(b, t);
  if (t.keys) t.keys(b);
  uint32_t seed = t.seed * 1000;
  for (const TensorSpec& s : tensors(t)) {
    ++seed;
    if (s.name == t.omit_tensor) continue;
    std::vector<float> v;
    if (t.use_reference) {
      for (const auto& x : reference()["tensors"][s.name]["data"]) v.push_back(x.get<float>());
    } else {
      v = seeded_values(s, seed);
    }
    if (s.name == "head.bias") {
      for (auto [id, add] : t.head_boost) v.at(static_cast<size_t>(id)) += add;
    }
    b.tensor_bytes(s.name, s.type, s.ne, encode(s, v));
  }
  return b.write(path);
}

// An owned model and session over the C interface.
using Loaded = testutil::Loaded<cohere::CohereModel, cohere::CohereSession>;

}  // namespace transcribe::cohere_test
