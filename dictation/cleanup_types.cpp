#include "dictation/cleanup_types.h"

#include "base/text.h"

namespace dictation {

CleanupLevel cleanup_level_from_setting(std::string_view text) {
  std::string word = text::lower(text::trim(text));
  if (word == "none") return CleanupLevel::None;
  if (word == "medium") return CleanupLevel::Medium;
  if (word == "high") return CleanupLevel::High;
  return CleanupLevel::Light;
}

std::string_view debug_name(CleanupLevel level) {
  switch (level) {
    case CleanupLevel::None: return "None";
    case CleanupLevel::Light: return "Light";
    case CleanupLevel::Medium: return "Medium";
    case CleanupLevel::High: return "High";
  }
  return "Light";
}

std::string_view debug_name(DictationMode mode) {
  switch (mode) {
    case DictationMode::Email: return "Email";
    case DictationMode::Document: return "Document";
    case DictationMode::Notes: return "Notes";
    case DictationMode::Code: return "Code";
    case DictationMode::Chat: return "Chat";
    case DictationMode::Plain: return "Plain";
    case DictationMode::List: return "List";
  }
  return "Plain";
}

Style style_from_setting(std::string_view text) {
  std::string word = text::lower(text::trim(text));
  for (char& ch : word)
    if (ch == '_') ch = ' ';
  if (word == "very casual") return Style::VeryCasual;
  if (word == "casual") return Style::Casual;
  if (word == "formal") return Style::Formal;
  return Style::Default;
}

}  // namespace dictation
