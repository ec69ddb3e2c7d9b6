#include "dictation/formatting_options.h"

#include <array>
#include <string_view>

namespace dictation::formatting_options {

using dictation::CleanupLevel;

std::vector<std::string> stages_for(CleanupLevel level) {
  std::vector<std::string> stages;
  if (level >= CleanupLevel::Light) stages = {"dictionary", "backtrack"};
  if (level >= CleanupLevel::Medium) stages.push_back("rules");
  if (level >= CleanupLevel::High) stages.push_back("polish");
  return stages;
}

std::string describe(CleanupLevel level) {
  if (level == CleanupLevel::None) return "Exactly as spoken, word for word \u2014 nothing is changed.";
  std::vector<std::string_view> phrases = {"your dictionary spellings",
                                           "no \u201cum\u201ds and no half-sentences you talked over"};
  if (level >= CleanupLevel::Medium) phrases.push_back("spoken lists and email shapes become real ones");
  if (level >= CleanupLevel::High) phrases.push_back("the local model rewrites the wording");
  std::string out;
  for (std::size_t k = 0; k + 1 < phrases.size(); ++k) {
    if (k > 0) out += ", ";
    out += phrases[k];
  }
  out += " and ";
  out += phrases.back();
  out += '.';
  return out;
}

FormattingOptions formatting_options() {
  struct LevelRow {
    std::string_view id, label;
    CleanupLevel level;
  };
  static constexpr std::array<LevelRow, 4> kLevels = {{
      {"none", "Leave it alone", CleanupLevel::None},
      {"light", "Tidy it up", CleanupLevel::Light},
      {"medium", "Tidy and format", CleanupLevel::Medium},
      {"high", "Rewrite it properly", CleanupLevel::High},
  }};
  FormattingOptions options;
  for (const auto& row : kLevels)
    options.cleanup_levels.push_back({std::string(row.id), std::string(row.label), describe(row.level),
                                      stages_for(row.level), row.level == CleanupLevel::High});
  options.polish_speeds = {
      {"fast", "Fast", "Paste sooner; the model is dropped if it is still thinking.", 600},
      {"balanced", "Balanced", "The default \u2014 enough time for a sentence or two.", 1200},
      {"careful", "Careful", "Wait longer on long takes; pasting can lag behind you.", 2500},
  };
  return options;
}

nlohmann::ordered_json to_json(const FormattingOptions& options) {
  using json = nlohmann::ordered_json;
  json levels = json::array();
  for (const auto& l : options.cleanup_levels)
    levels.push_back(json{{"id", l.id}, {"label", l.label}, {"description", l.description},
                          {"stages", l.stages}, {"needsPolishModel", l.needs_polish_model}});
  json speeds = json::array();
  for (const auto& s : options.polish_speeds)
    speeds.push_back(json{{"id", s.id}, {"label", s.label}, {"description", s.description},
                          {"deadlineMs", s.deadline_ms}});
  return json{{"cleanupLevels", std::move(levels)}, {"polishSpeeds", std::move(speeds)}};
}

}  // namespace dictation::formatting_options
