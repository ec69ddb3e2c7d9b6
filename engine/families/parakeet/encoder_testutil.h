#pragma once
// Test helper: the reference encoder's fixture (tools/reference/parakeet_encoder.py) and
// a tiny model file holding its weights, for the encoder and streaming tests.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/families/parakeet/tiny_model_for_tests.h"
#include "tests/testkit/testkit.h"

namespace transcribe::parakeet_test {

inline constexpr float kRtol = 1e-3f;
inline constexpr float kAtol = 1e-4f;

inline void expect_close(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  size_t bad = 0, first_bad = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (!(std::fabs(got[i] - want[i]) <= kAtol + kRtol * std::fabs(want[i]))) {
      if (bad++ == 0) first_bad = i;
    }
  }
  EXPECT_EQ(bad, 0u) << what << ": first mismatch at " << first_bad << " got " << got[first_bad] << " want "
                     << want[first_bad];
}

// The reference encoder's file: weights under the model file's names, the features
// ("mel") and the expected outputs ("<case>/<dump point>").
struct Reference {
  explicit Reference(const std::string& file = "blocks/parakeet_encoder.json") {
    std::ifstream in(testkit::fixture(file));
    EXPECT_TRUE(in.good());
    in >> json;
  }
  std::vector<float> data(const std::string& name) const {
    return json["tensors"][name]["data"].get<std::vector<float>>();
  }
  std::vector<int64_t> ne(const std::string& name) const {
    return json["tensors"][name]["ne"].get<std::vector<int64_t>>();
  }
  const nlohmann::json& cases() const { return json["params"]["cases"]; }
  int32_t frames() const { return json["params"]["frames"]; }
  nlohmann::json json;
};

// The reference's weights in a tiny model file with the case's attention settings.
inline TinyModel fixture_model(const Reference& fx, const std::string& name, const std::string& head = "tdt") {
  const auto& p = fx.json["params"];
  const auto& c = p["cases"][name];
  TinyOptions o;
  o.head = head;
  o.n_layers = p["layers"];
  o.d_model = p["d"];
  o.n_heads = p["heads"];
  o.d_ff = p["ff"];
  o.conv_kernel = p["kernel"];
  o.channels = p["channels"];
  o.num_mels = p["mels"];
  o.use_bias = true;
  o.conv_norm = c["conv_norm"];
  o.style = c["style"];
  TinyModel m(o);
  const std::string pk = "stt.parakeet.encoder.";
  m.boolean(pk + "xscaling", true);
  m.i32(pk + "att_context_left", c["context"][0].get<int>());
  m.i32(pk + "att_context_right", c["context"][1].get<int>());
  m.i32(pk + "conv_context_left", c["conv_context"][0].get<int>());
  m.i32(pk + "conv_context_right", c["conv_context"][1].get<int>());
  if (c["prompt"].get<int>() >= 0) {
    m.u32("stt.parakeet.prompt.num_prompts", p["prompts"].get<int>());
    m.u32("stt.parakeet.prompt.hidden", p["prompt_hidden"].get<int>());
    m.str("stt.parakeet.prompt.field", "target_lang");
    m.str("stt.parakeet.prompt.activation", "relu");
    m.str_arr("stt.parakeet.prompt.dictionary.locales", {"en", "de", "fr"});
    m.i32_arr("stt.parakeet.prompt.dictionary.indices", {0, 1, 2});
  }
  // Every weight of the reference under its file name; the reference holds the
  // subsampling's output weight for both kinds of padding.
  const bool causal = o.style == "chunked_limited";
  for (const auto& [tensor, entry] : fx.json["tensors"].items()) {
    if (tensor.find('/') != std::string::npos || tensor == "mel") continue;
    if (tensor.rfind("prompt.", 0) == 0 && c["prompt"].get<int>() < 0) continue;
    std::string file_name = tensor;
    if (tensor.rfind("enc.pre_encode.out.weight", 0) == 0) {
      if ((tensor == "enc.pre_encode.out.weight.causal") != causal) continue;
      file_name = "enc.pre_encode.out.weight";
    }
    m.values(file_name, entry["ne"].get<std::vector<int64_t>>(), entry["data"].get<std::vector<float>>());
  }
  return m;
}

}  // namespace transcribe::parakeet_test
