#pragma once
// What the focused text field showed at the end of a take: the text around the caret,
// the selection, and for a browser page the mode its address suggests. Read by text
// delivery; used by the cleanup to pick the mode and to join the take to the caret.
// Every field is absent when it could not be read (a secure field yields no text).
#include <optional>
#include <string>

namespace platform::focus {

// The kind of place a take lands in, which picks the cleanup's rules; the focused field
// carries the one a browser page's address suggests. Its names are in cleanup_types.h.
enum class DictationMode { Email, Document, Notes, Code, Chat, Plain, List };

struct AxContext {
  std::optional<std::string> before_caret;   // at most the last 500 characters
  std::optional<std::string> selected_text;  // at most the first 500; absent when nothing is selected
  std::optional<std::string> after_caret;    // at most 200 characters after the selection or caret
  std::optional<DictationMode> url_mode;

  bool operator==(const AxContext&) const = default;
};

}  // namespace platform::focus
