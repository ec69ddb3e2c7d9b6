#include "dictation/email_shape.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "base/text.h"
#include "dictation/self_correct.h"

namespace dictation {
namespace {

constexpr std::array<std::string_view, 7> kGreetings = {"good morning", "good afternoon", "good evening", "dear",
                                                        "hello",        "hey",            "hi"};
constexpr std::array<std::string_view, 28> kNeverAName = {
    "i",  "we",  "you", "a",     "an",    "the",   "this", "that", "it",   "is",   "are",  "was",   "just", "quick",
    "so", "can", "could", "would", "should", "do", "did",  "what", "when", "where", "why", "how", "and",  "but"};
constexpr std::array<std::string_view, 11> kSignOffs = {
    "thank you so much", "thanks so much", "best regards", "kind regards", "thank you", "talk soon",
    "sincerely",         "regards",        "cheers",       "thanks",       "best"};
constexpr std::array<std::string_view, 25> kInSentence = {"our", "the",   "your", "my",   "his",  "her", "their",
                                                          "its", "a",     "an",   "very", "at",   "of",  "for",
                                                          "do",  "doing", "did",  "done", "was",  "is",  "are",
                                                          "be",  "been",  "much", "so"};
constexpr std::array<std::string_view, 15> kTopicShifts = {
    "okay so",  "ok so",   "alright so",   "all right so",  "moving on",       "next up",
    "also separately", "separately", "anyway", "anyhow", "one more thing", "another thing",
    "on another note", "switching gears", "so"};

constexpr std::size_t kMinParagraphText = 220;
constexpr std::size_t kEdgeMargin = 60;
constexpr double kParagraphPause = 0.9;

template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// The tokens from `at` on spell the phrase's words, compared on cores.
bool spells(const std::vector<std::string_view>& toks, std::size_t at, std::string_view phrase) {
  auto words = base::text::words(phrase);
  if (at + words.size() > toks.size()) return false;
  for (std::size_t w = 0; w < words.size(); ++w)
    if (token_core(toks[at + w]) != words[w]) return false;
  return true;
}

bool only_letters(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size())
    if (!base::text::is_alpha(base::text::next(s, i))) return false;
  return !s.empty();
}

// One character of the flattened text and the bytes of the input it stands for.
struct FlatChar {
  std::int32_t c;
  std::size_t begin, end;
};

std::vector<FlatChar> flatten(std::string_view text) {
  std::vector<FlatChar> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t at = i;
    std::int32_t c = base::text::next(text, i);
    if (base::text::is_space(c)) {
      if (!out.empty() && out.back().c == ' ') {
        out.back().end = i;
        continue;
      }
      c = ' ';
    }
    out.push_back({c, at, i});
  }
  return out;
}

struct Boundary {
  std::size_t k;
  bool paragraph;  // its white space already holds a blank line
};

std::vector<Boundary> sentence_boundaries(std::string_view text, const std::vector<FlatChar>& flat) {
  auto closing = [](std::int32_t c) { return c == '"' || c == '\'' || c == ')' || c == ']' || c == 0x201D || c == 0x2019; };
  std::vector<Boundary> out;
  for (std::size_t k = 1; k + 1 < flat.size(); ++k) {
    if (flat[k].c != ' ') continue;
    std::size_t j = k;
    while (j > 0 && closing(flat[j - 1].c)) --j;
    if (j == 0) continue;
    std::int32_t end = flat[j - 1].c;
    if (end != '.' && end != '!' && end != '?') continue;
    if (!base::text::is_alnum(flat[k + 1].c)) continue;
    std::string_view space = text.substr(flat[k].begin, flat[k].end - flat[k].begin);
    out.push_back({k, std::count(space.begin(), space.end(), '\n') >= 2});
  }
  return out;
}

bool opens_topic_shift(const std::vector<FlatChar>& flat, std::size_t from) {
  std::string head;
  for (std::size_t k = from; k < flat.size() && k < from + 20; ++k) head += base::text::encode(flat[k].c);
  head = base::text::lower(head);
  for (auto phrase : kTopicShifts) {
    if (!head.starts_with(phrase)) continue;
    // The window is longer than every phrase, so an exact fit means the text ends there.
    if (head.size() == phrase.size() || head[phrase.size()] == ' ' || head[phrase.size()] == ',') return true;
  }
  return false;
}

bool holds_list_line(std::string_view text) {
  for (auto line : base::text::lines(text)) {
    std::string_view s = base::text::trim_start(line);
    if (s.starts_with("* ") || s.starts_with("\u2022 ") || s.starts_with("- ")) return true;
    std::size_t d = 0;
    while (d < s.size() && s[d] >= '0' && s[d] <= '9') ++d;
    if (d > 0 && s.substr(d).starts_with(". ")) return true;
  }
  return false;
}

}  // namespace

std::string join_cores(const std::vector<std::string_view>& tokens) {
  std::string out;
  for (auto t : tokens) {
    while (!t.empty() && !base::text::is_alnum(base::text::first(t))) {
      std::size_t i = 0;
      base::text::next(t, i);
      t.remove_prefix(i);
    }
    while (!t.empty() && !base::text::is_alnum(base::text::last(t))) {
      std::size_t end = t.size();
      base::text::prev(t, end);
      t.remove_suffix(t.size() - end);
    }
    if (t.empty()) continue;
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

std::string format_email_shape(std::string_view text) {
  std::string_view trimmed = base::text::trim(text);
  if (trimmed.empty() || trimmed.find('\n') != trimmed.npos) return std::string(text);
  auto toks = base::text::words(trimmed);

  std::size_t greeting_end = 0;
  for (auto greeting : kGreetings) {
    std::size_t words = base::text::words(greeting).size();
    if (toks.size() > words && spells(toks, 0, greeting)) {
      greeting_end = words;
      std::string name = token_core(toks[words]);
      if (only_letters(name) && !in(kNeverAName, name)) ++greeting_end;
      break;
    }
  }
  std::vector<std::string_view> body(toks.begin() + static_cast<std::ptrdiff_t>(greeting_end), toks.end());

  std::string signoff;
  for (auto phrase : kSignOffs) {
    std::size_t words = base::text::words(phrase).size();
    if (body.size() <= words) continue;
    std::size_t at = body.size() - words;
    if (in(kInSentence, token_core(body[at - 1])) || !spells(body, at, phrase)) continue;
    signoff = join_cores({body.begin() + static_cast<std::ptrdiff_t>(at), body.end()});
    body.resize(at);
    break;
  }
  if (greeting_end == 0 && signoff.empty()) return std::string(text);

  std::vector<std::string> parts;
  std::string body_text(base::text::trim(base::text::join(body)));
  if (greeting_end > 0) {
    parts.push_back(capitalize(join_cores({toks.begin(), toks.begin() + static_cast<std::ptrdiff_t>(greeting_end)})) +
                    ",");
    if (!body_text.empty()) parts.push_back(capitalize(body_text));
  } else if (!body_text.empty()) {
    parts.push_back(body_text);
  }
  if (!signoff.empty()) parts.push_back(capitalize(signoff) + ",");
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "\n\n") + p;
  return out;
}

std::string insert_paragraphs(std::string_view text, const Pauses& pauses, platform::focus::DictationMode mode) {
  if (mode != platform::focus::DictationMode::Email && mode != platform::focus::DictationMode::Document &&
      mode != platform::focus::DictationMode::Notes)
    return std::string(text);
  if (holds_list_line(text)) return std::string(text);
  auto flat = flatten(text);
  const std::size_t len = flat.size();
  if (len < kMinParagraphText) return std::string(text);
  auto boundaries = sentence_boundaries(text, flat);
  std::vector<std::size_t> candidates;
  for (const auto& b : boundaries)
    if (!b.paragraph && b.k >= kEdgeMargin && b.k + kEdgeMargin < len) candidates.push_back(b.k);
  if (candidates.empty()) return std::string(text);

  std::vector<std::size_t> breaks;
  if (!pauses.empty()) {
    const double tolerance = std::clamp(static_cast<double>(len) / 8.0, 24.0, 160.0);
    for (const auto& [length, share] : pauses) {
      if (!(length >= kParagraphPause)) continue;
      double clamped = std::isnan(share) ? 0.0 : std::clamp(share, 0.0, 1.0);
      auto position = static_cast<double>(static_cast<std::size_t>(clamped * static_cast<double>(len)));
      std::optional<std::size_t> best;
      double best_distance = 0;
      for (std::size_t k : candidates) {
        double distance = std::fabs(static_cast<double>(k) - position);
        if (distance <= tolerance && (!best || distance < best_distance)) {
          best = k;
          best_distance = distance;
        }
      }
      if (best) breaks.push_back(*best);
    }
  } else if (boundaries.size() > 2) {
    for (std::size_t k : candidates)
      if (opens_topic_shift(flat, k + 1)) breaks.push_back(k);
  }
  if (breaks.empty()) return std::string(text);
  std::sort(breaks.begin(), breaks.end());
  breaks.erase(std::unique(breaks.begin(), breaks.end()), breaks.end());

  std::string out;
  std::size_t copied = 0;
  for (std::size_t k : breaks) {
    out += text.substr(copied, flat[k].begin - copied);
    out += "\n\n";
    copied = flat[k].end;
  }
  out += text.substr(copied);
  return out;
}

}  // namespace dictation
