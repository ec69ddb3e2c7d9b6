#pragma once
// Fitting a cleaned take into text the user already wrote: the first letter follows
// whether the caret stands at a sentence start, a space keeps the take off the previous
// word and the next word off the take, and a final period goes when the take lands in
// the middle of a sentence. The take path runs `join_for_mode`, then `join_after`.
#include <optional>
#include <string>
#include <string_view>

#include "dictation/cleanup_types.h"

namespace dictation {

enum class LeadCase { Unknown, SentenceStart, MidSentence };

// Unknown without text; a sentence start after blank text, a line break, or a last
// visible ".", "!" or "?"; mid-sentence otherwise.
LeadCase lead_case_for_context(const std::optional<std::string>& before_caret);

// Whether the take would stick to the text before the caret.
bool needs_leading_space(const std::optional<std::string>& before_caret, std::string_view take);

// The first letter adapted to the lead case (acronyms, names and the pronoun "I" keep
// their capital mid-sentence), then a leading space where one is needed.
std::string join_with_context(std::string_view take, const std::optional<std::string>& before_caret);

// Code keeps its letters as they are and only gets the leading space.
std::string join_for_mode(std::string_view take, const std::optional<std::string>& before_caret,
                          platform::focus::DictationMode mode);

// Drops a final period when the take continues a running sentence (not in Code, not
// for takes of several lines) and adds a space when the following word would stick.
std::string join_after(std::string_view take, const std::optional<std::string>& after_caret,
                       const std::optional<std::string>& selected_text, platform::focus::DictationMode mode);

}  // namespace dictation
