#pragma once
// The formatting rules of the cleanup's "rules" stage: spoken lists and punctuation,
// the final period, the e-mail shape, paragraphs, and headings and lists from spoken
// structure. Each is total: it returns text (its input when nothing applies).
#include <string>
#include <string_view>

#include "dictation/cleanup_types.h"
#include "dictation/structure_format.h"

namespace dictation {

// Spoken lists ("first … second …") become numbered or bulleted lists.
std::string format_dictation(std::string_view text);
// Spoken punctuation and layout words ("comma", "new paragraph") become their marks.
std::string apply_spoken_marks(std::string_view text, DictationMode mode);
// A short casual or chat take loses its final period.
std::string strip_trailing_period(std::string_view text, DictationMode mode, Style style);
// Greeting, body and sign-off of a one-line e-mail on their own lines.
std::string format_email_shape(std::string_view text);
// Paragraph breaks at long pauses or topic shifts.
std::string insert_paragraphs(std::string_view text, const Pauses& pauses, DictationMode mode);

}  // namespace dictation

namespace structure {

// Headings and lists from spoken cues, repeated leads and pauses; the input unchanged
// when none comes out.
std::string structure_text(std::string_view text, const dictation::Pauses& pauses, StructureFormat format);

}  // namespace structure
