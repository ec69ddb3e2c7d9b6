#pragma once
// The built-in model catalog. For now it carries only what the settings need: which
// speech model a fresh install uses, and whether a stored model id is one we ship.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace models {

// A speech model of the built-in catalog.
struct CatalogModel {
  std::string id;
};

// The speech model used by default: the recommended model with the lowest rank.
const CatalogModel& recommended_model();

// Whether `id` is, byte for byte, the id of a speech model in the built-in catalog.
bool is_speech_model(std::string_view id);

// The speech model with exactly this id.
std::optional<CatalogModel> find_model(std::string_view id);
// Whether the model's files are on disk, and where its model file is.
bool is_downloaded(const CatalogModel& model);
std::optional<std::filesystem::path> model_path(const CatalogModel& model);

// The voice-activity model file under the data root, obtaining it when it is missing.
std::optional<std::filesystem::path> ensure_silero_vad_model(const std::filesystem::path& root);

}  // namespace models
