#pragma once
// What the dictation end-to-end tests share: the published Moonshine tiny model and the
// recorded speech they dictate, and a data root that is onboarded with that model on
// disk and chosen, beside a catalog that names it.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string_view>

#include "models/model_files.h"
#include "tests/testkit/testkit.h"

namespace dictation_e2e {

inline const std::filesystem::path kThirdParty = std::filesystem::path(MURMEL_SOURCE_DIR) / "third_party";
inline const std::filesystem::path kModel = kThirdParty / "moonshine" / "moonshine-tiny.gguf";
inline const std::filesystem::path kJfk = kThirdParty / "speech" / "jfk.wav";
inline constexpr std::string_view kModelId = "test/moonshine-tiny";
inline constexpr std::string_view kJfkText =
    "And so, my fellow Americans, ask not what your country can do for you, ask what you can do for your country.";

// Onboards `root` with the model copied into it and chosen and the voice-activity model
// seeded, and writes `catalog` naming the model (its hub and mirror answer nothing).
inline void seed_root(const std::filesystem::path& root, const std::filesystem::path& catalog) {
  using nlohmann::json;
  std::filesystem::create_directories(root / "models");
  std::filesystem::copy_file(kModel, root / "models" / "moonshine-tiny.gguf");
  const json entry = {
      {"id", kModelId},
      {"revision", "main"},
      {"name", "Moonshine Tiny"},
      {"description", "the published tiny model"},
      {"architecture", "moonshine"},
      {"files",
       {{{"filename", "moonshine-tiny.gguf"}, {"quant", "Q8"}, {"size_bytes", std::filesystem::file_size(kModel)},
         {"sha256", *models::sha256_hex(kModel)}}}},
      {"default_quant", "Q8"},
      {"recommended", true},
      {"recommended_rank", 1}};
  const json doc = {{"hub", "http://127.0.0.1:9"}, {"mirrors", json::array({"http://127.0.0.1:9"})},
                    {"models", json::array({entry})}};
  testkit::write_text(catalog, doc.dump());
  testkit::write_text(root / "settings.json", json{{"onboarded", true}, {"nativeModel", kModelId}}.dump());
  testkit::seed_vad_model(root);
}

}  // namespace dictation_e2e
