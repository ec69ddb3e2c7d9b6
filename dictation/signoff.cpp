#include "dictation/signoff.h"

#include <array>
#include <string>

#include "base/text.h"

namespace dictation {

bool ends_with_signoff_line(std::string_view text) {
  static constexpr std::array<std::string_view, 11> kSignOffLines = {
      "best",        "cheers",       "thanks",       "regards",        "thank you",        "talk soon",
      "sincerely",   "best regards", "kind regards", "thanks so much", "thank you so much"};
  std::string_view last_line;
  for (auto line : base::text::lines(text))
    if (!base::text::is_blank(line)) last_line = base::text::trim(line);
  if (last_line.empty() || last_line.back() != ',') return false;
  std::string words = base::text::lower(base::text::trim(last_line.substr(0, last_line.size() - 1)));
  for (auto s : kSignOffLines)
    if (words == s) return true;
  return false;
}

}  // namespace dictation
