#include "dictation/snippets.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "dictation/signoff.h"

namespace dictation::snippets {
namespace {

bool is_word_char(std::int32_t c) {
  return c == '\'' || base::text::is_alnum(c);
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a == b) return true;
  bool ascii = a.size() == 1 && b.size() == 1 && static_cast<unsigned char>(a[0]) < 0x80 &&
               static_cast<unsigned char>(b[0]) < 0x80;
  if (ascii) return base::text::ascii_lower(a) == base::text::ascii_lower(b);
  return base::text::lower(a) == base::text::lower(b);
}

// Rules with their triggers trimmed, longest trigger (in characters) first, then by
// byte order. A blank trigger would match everywhere and is left out.
std::vector<SnippetRule> in_rule_order(const std::vector<SnippetRule>& rules) {
  std::vector<SnippetRule> sorted;
  for (const auto& rule : rules) {
    std::string_view trigger = base::text::trim(rule.trigger);
    if (!trigger.empty()) sorted.push_back({std::string(trigger), rule.expansion});
  }
  std::stable_sort(sorted.begin(), sorted.end(), [](const SnippetRule& a, const SnippetRule& b) {
    std::size_t na = base::text::char_count(a.trigger), nb = base::text::char_count(b.trigger);
    if (na != nb) return na > nb;
    return a.trigger < b.trigger;
  });
  return sorted;
}

bool matches_whole(std::string_view text, std::string_view pattern) {
  auto len = ci_prefix_len(text, pattern);
  return len && *len == text.size();
}

// The start of a sign-off cue that ends `text`, when there is one.
std::optional<std::size_t> cue_at_end(std::string_view text, std::string_view cue) {
  std::size_t pos = text.size();
  // A character's lower-case mapping is rarely longer than the character itself, so a
  // few bytes per cue byte reach every possible start.
  for (std::size_t steps = 0; pos > 0 && steps <= cue.size() * 4; ++steps) {
    base::text::prev(text, pos);
    if (matches_whole(text.substr(pos), cue)) return pos;
  }
  return std::nullopt;
}

std::string with_signature(std::string_view text, std::string_view signature) {
  return std::string(base::text::trim_end(text)) + "\n" + std::string(signature);
}

}  // namespace

SnippetScope snippet_scope_from_setting(std::string_view text) {
  std::string word = base::text::lower(base::text::trim(text));
  if (word == "whole" || word == "whole_utterance" || word == "utterance") return SnippetScope::WholeUtterance;
  return SnippetScope::Inline;
}

SignatureMode signature_mode_from_setting(std::string_view text) {
  std::string word = base::text::lower(base::text::trim(text));
  if (word == "cue") return SignatureMode::Cue;
  if (word == "auto") return SignatureMode::Auto;
  return SignatureMode::Off;
}

std::optional<std::size_t> ci_prefix_len(std::string_view text, std::string_view pattern) {
  std::size_t t = 0, p = 0;
  while (p < pattern.size()) {
    if (t >= text.size()) return std::nullopt;
    std::size_t t0 = t, p0 = p;
    base::text::next(text, t);
    base::text::next(pattern, p);
    if (!same_ignoring_case(text.substr(t0, t - t0), pattern.substr(p0, p - p0))) return std::nullopt;
  }
  return t;
}

std::string expand_snippets(std::string_view text, const std::vector<SnippetRule>& rules, SnippetScope scope) {
  if (rules.empty() || base::text::is_blank(text)) return std::string(text);
  auto ordered = in_rule_order(rules);

  if (scope == SnippetScope::WholeUtterance) {
    std::string_view spoken = base::text::trim(text);
    while (!spoken.empty() && std::string_view(":;?!,.").find(spoken.back()) != std::string_view::npos)
      spoken.remove_suffix(1);
    spoken = base::text::trim(spoken);
    for (const auto& rule : ordered)
      if (matches_whole(spoken, rule.trigger)) return rule.expansion;
    return std::string(text);
  }

  std::string out;
  bool boundary = true;
  std::size_t i = 0;
  while (i < text.size()) {
    if (boundary) {
      bool expanded = false;
      for (const auto& rule : ordered) {
        auto len = ci_prefix_len(text.substr(i), rule.trigger);
        if (!len) continue;
        std::size_t end = i + *len;
        std::size_t probe = end;
        if (end < text.size() && is_word_char(base::text::next(text, probe))) continue;
        out += rule.expansion;
        i = end;
        expanded = true;
        break;
      }
      if (expanded) continue;
    }
    std::size_t at = i;
    std::int32_t c = base::text::next(text, i);
    out.append(text.substr(at, i - at));
    boundary = !is_word_char(c);
  }
  if (base::text::is_blank(out)) return std::string(text);
  return out;
}

std::string append_signature(std::string_view text, std::string_view signature, SignatureMode mode,
                             platform::focus::DictationMode dictation_mode) {
  static constexpr std::array<std::string_view, 4> kCues = {"sign me off", "sign it off", "sign it", "sign off"};
  if (mode == SignatureMode::Off || base::text::is_blank(signature)) return std::string(text);

  std::string_view end = base::text::trim_end(text);
  while (!end.empty() && std::string_view(",.!?").find(end.back()) != std::string_view::npos) end.remove_suffix(1);

  for (auto cue : kCues) {
    auto at = cue_at_end(end, cue);
    if (!at) continue;
    std::string_view before = end.substr(0, *at);
    if (!before.empty() && is_word_char(base::text::last(before))) continue;
    if (base::text::is_blank(before)) continue;
    return with_signature(before, signature);
  }

  if (mode == SignatureMode::Auto && dictation_mode == platform::focus::DictationMode::Email &&
      dictation::ends_with_signoff_line(text))
    return with_signature(text, signature);
  return std::string(text);
}

}  // namespace dictation::snippets
