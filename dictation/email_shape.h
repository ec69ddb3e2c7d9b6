#pragma once
// The layout rules that give a take the shape of the document it lands in: a one-line
// e-mail split into greeting, body and sign-off, and long takes broken into paragraphs
// where the speaker paused or changed the subject.
#include <string>
#include <string_view>
#include <vector>

#include "dictation/cleanup_types.h"
#include "dictation/signoff.h"

namespace dictation {

// "hi sam just checking in thanks" → "Hi sam,", the body and "Thanks," separated by
// blank lines; a take without greeting and sign-off, or on several lines, unchanged.
std::string format_email_shape(std::string_view text);

// Email, Document and Notes takes of 220 characters or more get a blank line at the
// sentence ends nearest the pauses of 0.9 s or longer, or, when there is no pause
// information, before sentences that open with a topic shift ("moving on", "so").
// A take that already holds a list is left alone.
std::string insert_paragraphs(std::string_view text, const Pauses& pauses, platform::focus::DictationMode mode);

// Every token without the non-alphanumeric characters at its ends (case kept), joined
// with single spaces.
std::string join_cores(const std::vector<std::string_view>& tokens);

}  // namespace dictation
