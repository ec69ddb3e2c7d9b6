#pragma once
// The cleanup pipeline between recognition and delivery. Its depth is the cleanup
// level; its stages run in a fixed order (dictionary spellings, self-corrections,
// formatting rules, structure, and at the highest level a rewrite by the local polish
// model), and it returns the text with a trace of the stages that ran. Most stages
// understand English only. A stage whose output is blank is ignored, so a non-blank
// take never comes back blank. Nothing here fails.
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "dictation/cleanup_types.h"
#include "dictation/structure_format.h"
#include "polish/polish_seam.h"
#include "transcription/take_stage.h"

namespace dictation {

// The user's dictionary: rewrites dictionary words to their preferred spellings, or
// says why the lookup failed.
class DictionaryLookup {
 public:
  virtual ~DictionaryLookup() = default;
  virtual std::expected<std::string, std::string> apply_dictionary(std::string_view text) = 0;
};

// What the polish step of a take needs.
struct PolishContext {
  // The take's stage reporter, told "polishing" before the model is asked; none on a
  // retry, which reports no stages.
  transcription::take_stage::TakeStages* stages = nullptr;
  platform::focus::DictationMode mode = platform::focus::DictationMode::Plain;
  polish::PolishConfig config;
  polish::PolishService* service = nullptr;  // none: no polish model is set up
};

// The take path and the retry of a failed take. `language` is the take's language
// code; `database` may be null (no dictionary).
CleanupOutcome run_cleanup_for_language(std::string_view raw, CleanupLevel level,
                                        platform::focus::DictationMode mode, structure::StructureFormat format,
                                        storage::polish_style::Style style, const Pauses& pauses,
                                        std::string_view language, DictionaryLookup* database,
                                        const PolishContext& polish);

// The command line's cleanup: the same pipeline for an English text, without the
// dictionary and without polish (reported as "headless").
CleanupOutcome run_cleanup_structured_traced(std::string_view raw, CleanupLevel level,
                                             platform::focus::DictationMode mode, structure::StructureFormat format,
                                             storage::polish_style::Style style, const Pauses& pauses);

// Whether a take may be structured: the structure setting is on and the dictation
// mode setting (trimmed) is not "plain".
bool structure_enabled_for(bool structure_setting, std::string_view dictation_mode_setting);

// Off when structure is disabled or the take is code; otherwise the format for the
// application, where the user's override for it (key matched ignoring ASCII case,
// the identifier trimmed) takes the place of "auto".
structure::StructureFormat structure_format_for_take(bool enabled, const std::map<std::string, std::string>& overrides,
                                                     std::string_view app, platform::focus::DictationMode mode);

// The formatting rules as the pipeline calls them; the standard set runs the real
// rules, and tests swap in their own to see which rule runs when.
struct FormattingRules {
  std::function<std::string(std::string_view)> format_dictation;
  std::function<std::string(std::string_view, platform::focus::DictationMode)> apply_spoken_marks;
  std::function<std::string(std::string_view)> format_email_shape;
  std::function<std::string(std::string_view, const Pauses&, structure::StructureFormat)> structure_text;
  std::function<std::string(std::string_view, const Pauses&, platform::focus::DictationMode)> insert_paragraphs;
  std::function<std::string(std::string_view, platform::focus::DictationMode, storage::polish_style::Style)>
      strip_trailing_period;
};
const FormattingRules& standard_rules();

struct CleanupInput {
  std::string_view raw;
  CleanupLevel level = CleanupLevel::Medium;
  platform::focus::DictationMode mode = platform::focus::DictationMode::Plain;
  structure::StructureFormat format = structure::StructureFormat::Plain;
  storage::polish_style::Style style = storage::polish_style::Style::Default;
  const Pauses* pauses = nullptr;  // none: no pauses
  std::string_view language = "en";
};

// The one pipeline behind both entry points. `headless`: no dictionary lookup (the
// stage is still recorded) and no polish call.
CleanupOutcome run_cleanup_with(const FormattingRules& rules, const CleanupInput& input, DictionaryLookup* database,
                                const PolishContext* polish, bool headless);

}  // namespace dictation
