// The formatting rules are not written yet: until they are, each one returns its input,
// which is what every rule does for a take it has nothing to change in.
#include "dictation/formatting.h"

namespace dictation {

std::string format_dictation(std::string_view text) { return std::string(text); }

std::string apply_spoken_marks(std::string_view text, DictationMode) { return std::string(text); }

std::string strip_trailing_period(std::string_view text, DictationMode, Style) { return std::string(text); }

std::string format_email_shape(std::string_view text) { return std::string(text); }

std::string insert_paragraphs(std::string_view text, const Pauses&, DictationMode) { return std::string(text); }

}  // namespace dictation

namespace structure {

std::string structure_text(std::string_view text, const dictation::Pauses&, StructureFormat) {
  return std::string(text);
}

}  // namespace structure
