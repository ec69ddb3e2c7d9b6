#pragma once
// The built-in model catalog. For now it carries only what the settings need: which
// speech model a fresh install uses, and whether a stored model id is one we ship.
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

}  // namespace models
