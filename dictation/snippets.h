#pragma once
// The last two rewrites of a dictated take: spoken snippet triggers replaced by their
// expansions, and a spoken sign-off cue (or, for e-mails, a sign-off line) followed by
// the user's signature. Pure text functions; nothing here fails.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dictation/cleanup_types.h"
#include "storage/snippet_store.h"

namespace dictation::snippets {

// A trigger and its expansion, as the store hands out the enabled snippets.
using SnippetRule = storage::db::SnippetRule;

enum class SnippetScope { Inline, WholeUtterance };
// "whole", "whole_utterance" and "utterance" (trimmed, any case) give WholeUtterance;
// everything else Inline.
SnippetScope snippet_scope_from_setting(std::string_view text);

enum class SignatureMode { Off, Cue, Auto };
// "cue" gives Cue, "auto" gives Auto, everything else Off.
SignatureMode signature_mode_from_setting(std::string_view text);

// Inline: every trigger standing as whole words is replaced, longest trigger first.
// WholeUtterance: a take that is exactly a trigger (trailing punctuation aside) becomes
// its expansion. Triggers match ignoring letter case; expansions keep their own.
std::string expand_snippets(std::string_view text, const std::vector<SnippetRule>& rules, SnippetScope scope);

// A sign-off cue ending the take ("sign me off", "sign it off", "sign it", "sign off")
// becomes the signature on its own line; in Auto mode an Email take that already ends
// with a sign-off line gets the signature too.
std::string append_signature(std::string_view text, std::string_view signature, SignatureMode mode,
                             platform::focus::DictationMode dictation_mode);

// When `text` begins with `pattern`, comparing characters by their full lower-case
// mappings: the number of bytes of `text` the match covers.
std::optional<std::size_t> ci_prefix_len(std::string_view text, std::string_view pattern);

}  // namespace dictation::snippets
