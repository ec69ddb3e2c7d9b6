#pragma once
// Headings, numbered lists, bullet lists and paragraphs from a take that was dictated
// with structure: spoken cues ("heading, …", "first, … second, … finally, …",
// "bullet, …"), sentences that begin alike, an inline enumeration after a comma, and
// pauses in the speech. Adds no words and never reorders; a take from which no
// heading or list comes out is returned unchanged.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dictation/cleanup_types.h"
#include "dictation/structure_format.h"

namespace dictation::structure {

std::string structure_text(std::string_view text, const dictation::Pauses& pauses, StructureFormat format);

// Sentences end at ".", "!" or "?" followed by a space or the end; the rest after the
// last end mark is a sentence of its own.
std::vector<std::string> split_sentences(std::string_view text);
// The first of `cues` that opens the sentence (compared on lower-cased words without
// their outer punctuation), with the text after it; with `punctuated`, the cue's last
// word must end with "," or ":". A cue with nothing after it does not count.
std::optional<std::pair<std::string, std::string>> strip_cue_inner(std::string_view sentence,
                                                                   const std::vector<std::string_view>& cues,
                                                                   bool punctuated);
// The first word, lower-cased, "’" read as "'", without outer characters other than
// letters, digits and "'".
std::string first_word(std::string_view text);
// The first character upper-cased, except for words such as "iPhone" or "macOS".
std::string capitalize(std::string_view text);
// "we" of "we're": the part before the first "'" when it is a subject pronoun.
std::optional<std::string> subject_stem(std::string_view word);
// Whether a pronoun after "finally" or "then" tells what happened instead of naming
// another item of the list.
bool subject_is_narration(std::string_view word, const std::optional<std::string>& list_subject, bool many_items);

}  // namespace dictation::structure
