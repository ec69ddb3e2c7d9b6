#include "dictation/cleanup_types.h"

#include "base/text.h"

namespace dictation {

CleanupLevel cleanup_level_from_setting(std::string_view text) {
  std::string word = base::text::lower(base::text::trim(text));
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

std::string_view debug_name(platform::focus::DictationMode mode) {
  switch (mode) {
    case platform::focus::DictationMode::Email:
      return "Email";
    case platform::focus::DictationMode::Document:
      return "Document";
    case platform::focus::DictationMode::Notes:
      return "Notes";
    case platform::focus::DictationMode::Code:
      return "Code";
    case platform::focus::DictationMode::Chat:
      return "Chat";
    case platform::focus::DictationMode::Plain:
      return "Plain";
    case platform::focus::DictationMode::List:
      return "List";
  }
  return "Plain";
}

storage::polish_style::Style style_from_setting(std::string_view text) {
  std::string word = base::text::lower(base::text::trim(text));
  for (char& ch : word)
    if (ch == '_') ch = ' ';
  if (word == "very casual") return storage::polish_style::Style::VeryCasual;
  if (word == "casual") return storage::polish_style::Style::Casual;
  if (word == "formal") return storage::polish_style::Style::Formal;
  return storage::polish_style::Style::Default;
}

}  // namespace dictation
