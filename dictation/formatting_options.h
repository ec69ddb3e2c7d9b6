#pragma once
// The option rows the settings page shows for the cleanup levels and polish speeds.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dictation/cleanup_types.h"

namespace dictation::formatting_options {

struct CleanupLevelOption {
  std::string id;
  std::string label;
  std::string description;
  std::vector<std::string> stages;
  bool needs_polish_model = false;
};

struct PolishSpeedOption {
  std::string id;
  std::string label;
  std::string description;
  std::uint32_t deadline_ms = 0;
};

struct FormattingOptions {
  std::vector<CleanupLevelOption> cleanup_levels;  // none, light, medium, high
  std::vector<PolishSpeedOption> polish_speeds;    // fast, balanced, careful
};

// The stages a level enables, in running order.
std::vector<std::string> stages_for(dictation::CleanupLevel level);
// One sentence saying what the level does to a take.
std::string describe(dictation::CleanupLevel level);
FormattingOptions formatting_options();

// {"cleanupLevels": [{"id", "label", "description", "stages", "needsPolishModel"}],
//  "polishSpeeds": [{"id", "label", "description", "deadlineMs"}]}, keys in that order.
nlohmann::ordered_json to_json(const FormattingOptions& options);

}  // namespace dictation::formatting_options
