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

std::string_view debug_name(platform::dictation::DictationMode mode) {
  switch (mode) {
    case platform::dictation::DictationMode::Email:
      return "Email";
    case platform::dictation::DictationMode::Document:
      return "Document";
    case platform::dictation::DictationMode::Notes:
      return "Notes";
    case platform::dictation::DictationMode::Code:
      return "Code";
    case platform::dictation::DictationMode::Chat:
      return "Chat";
    case platform::dictation::DictationMode::Plain:
      return "Plain";
    case platform::dictation::DictationMode::List:
      return "List";
  }
  return "Plain";
}

storage::dictation::Style style_from_setting(std::string_view text) {
  std::string word = base::text::lower(base::text::trim(text));
  for (char& ch : word)
    if (ch == '_') ch = ' ';
  if (word == "very casual") return storage::dictation::Style::VeryCasual;
  if (word == "casual") return storage::dictation::Style::Casual;
  if (word == "formal") return storage::dictation::Style::Formal;
  return storage::dictation::Style::Default;
}

}  // namespace dictation
