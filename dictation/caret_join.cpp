#include "dictation/caret_join.h"

#include <vector>

#include "base/text.h"

namespace dictation {
namespace {

bool is_line_break(std::int32_t c) { return c == '\n' || c == '\r'; }

// Characters after which the take starts without a space: openers and joiners.
bool no_space_after(std::int32_t c) {
  if (base::text::is_space(c)) return true;
  switch (c) {
    case '"': case '#': case '\'': case '(': case '-': case '/': case '@': case '[': case '_': case '{':
    case 0x2018: case 0x201C:
      return true;
    default:
      return false;
  }
}

// Characters that attach to whatever stands before them.
bool no_space_before(std::int32_t c) {
  if (base::text::is_space(c)) return true;
  switch (c) {
    case '!': case '"': case '%': case '\'': case ')': case ',': case '.': case ':': case ';': case '?':
    case ']': case '}': case 0x2019: case 0x201D:
      return true;
    default:
      return false;
  }
}

// Mid-sentence a capital goes, unless the first word is the pronoun "I" (with its
// contractions), has no letters, or carries another capital (NASA, McKay).
bool keeps_capital(std::string_view take) {
  std::vector<std::int32_t> letters;
  std::size_t i = 0;
  while (i < take.size()) {
    std::size_t at = i;
    std::int32_t c = base::text::next(take, i);
    bool part = base::text::is_alnum(c) || c == '\'' || c == 0x2019;
    if (!part) {
      i = at;
      break;
    }
    if (base::text::is_alpha(c)) letters.push_back(c);
  }
  std::string_view word_part = take.substr(0, i);
  if (letters.empty()) return true;
  if (letters.size() == 1 && letters[0] == 'I') return true;
  if (word_part.starts_with("I'") || word_part.starts_with("I\u2019")) return true;
  for (std::size_t k = 1; k < letters.size(); ++k)
    if (base::text::is_upper(letters[k])) return true;
  return false;
}

bool ends_sentence(std::string_view s) {
  return !s.empty() && (s.back() == '.' || s.back() == '!' || s.back() == '?');
}

}  // namespace

LeadCase lead_case_for_context(const std::optional<std::string>& before_caret) {
  if (!before_caret) return LeadCase::Unknown;
  std::string_view before = *before_caret;
  if (base::text::is_blank(before) || is_line_break(base::text::last(before))) return LeadCase::SentenceStart;
  if (ends_sentence(base::text::trim_end(before))) return LeadCase::SentenceStart;
  return LeadCase::MidSentence;
}

bool needs_leading_space(const std::optional<std::string>& before_caret, std::string_view take) {
  if (!before_caret || before_caret->empty() || take.empty()) return false;
  return !no_space_after(base::text::last(*before_caret)) && !no_space_before(base::text::first(take));
}

std::string join_with_context(std::string_view take, const std::optional<std::string>& before_caret) {
  if (take.empty()) return {};
  std::string out(take);
  std::size_t first_len = 0;
  std::int32_t first = base::text::next(take, first_len);
  switch (lead_case_for_context(before_caret)) {
    case LeadCase::SentenceStart:
      if (base::text::is_lower(first)) out = base::text::capitalize(take);
      break;
    case LeadCase::MidSentence:
      if (base::text::is_upper(first) && !keeps_capital(take))
        out = base::text::lower(take.substr(0, first_len)) + std::string(take.substr(first_len));
      break;
    case LeadCase::Unknown:
      break;
  }
  if (needs_leading_space(before_caret, out)) out.insert(0, " ");
  return out;
}

std::string join_for_mode(std::string_view take, const std::optional<std::string>& before_caret,
                          platform::focus::DictationMode mode) {
  if (mode != platform::focus::DictationMode::Code) return join_with_context(take, before_caret);
  std::string out(take);
  if (needs_leading_space(before_caret, take)) out.insert(0, " ");
  return out;
}

std::string join_after(std::string_view take, const std::optional<std::string>& after_caret,
                       const std::optional<std::string>& selected_text, platform::focus::DictationMode mode) {
  std::string out(take);
  if (!after_caret || after_caret->empty() || base::text::is_blank(take)) return out;
  std::string_view after = *after_caret;

  std::optional<std::int32_t> next;
  for (std::size_t i = 0; i < after.size();) {
    std::int32_t c = base::text::next(after, i);
    if (c != ' ' && c != '\t') {
      next = c;
      break;
    }
  }

  if (mode != platform::focus::DictationMode::Code && out.find_first_of("\n\r") == std::string::npos) {
    bool continues =
        next && (base::text::is_lower(*next) || *next == ')' || *next == ',' || *next == ':' || *next == ';');
    if (!continues && selected_text && next && !is_line_break(*next)) {
      std::string_view selection = base::text::trim_end(*selected_text);
      continues = selection.empty() || !ends_sentence(selection);
    }
    // One period after a word or number; an ellipsis or a lone "." is left alone.
    if (continues && out.size() >= 2 && out.back() == '.' && base::text::is_ascii_alnum(out[out.size() - 2]))
      out.pop_back();
  }

  if (base::text::is_alnum(base::text::first(after)) && !base::text::is_space(base::text::last(out))) out += ' ';
  return out;
}

}  // namespace dictation
