#pragma once
// How headings and lists are written for the application a take goes to.
#include <string_view>

namespace dictation::structure {

// Markdown: "- item", "## heading"; Plain: "• item", the heading alone; Off: the take
// is not structured at all.
enum class StructureFormat { Markdown, Plain, Off };

// The format word ("plain", "markdown", "off"; any other word, such as "auto", defers
// to the application): terminals and code editors are Off, a few note, document and
// chat applications get Markdown, everything else (an unknown one included) Plain.
StructureFormat structure_format_for(std::string_view app, std::string_view format_word);

// Whether a window class is a terminal's (letter case aside): a pasted line break
// there runs what came before it.
bool is_terminal_class(std::string_view app_id);

}  // namespace dictation::structure
