#include "dictation/structure.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/text.h"

namespace dictation::structure {
namespace {
using Words = std::vector<std::string_view>;

const std::vector<std::string_view> kHeadingCues = {"heading", "title"};
const std::vector<std::string_view> kListStartCues = {"first", "firstly", "step one", "number one"};
const std::vector<std::string_view> kListNextCues = {"then", "finally", "lastly", "secondly", "thirdly"};
const std::vector<std::string_view> kAllListCues = {
    "first",      "firstly",    "second",       "secondly",    "third",      "thirdly",    "fourth",
    "fifth",      "next",       "then",         "after that",  "finally",    "lastly",     "step one",
    "step two",   "step three", "step four",    "step five",   "number one", "number two", "number three",
    "number four", "number five", "bullet",     "heading",     "title"};
const std::vector<std::string_view> kBulletCues = {"bullet"};
const std::vector<std::string_view> kLeadStopWords = {
    "and",   "or",   "but",  "nor",      "so",     "then", "when",  "if",    "because", "after",
    "before", "while", "since", "although", "though", "as",   "once",  "until", "unless",  "whenever",
    "where", "i",    "we",   "you",      "he",     "she",  "they",  "it"};
const std::vector<std::string_view> kStateWords = {"now",   "home",  "here",  "done",  "over",     "free",    "back",
                                                   "safe",  "gone",  "time",  "there", "ready",    "awake",   "alone",
                                                   "peace", "quiet", "asleep", "finished", "together"};
const std::vector<std::string_view> kAtStates = {"peace", "home", "last", "rest", "ease"};
const std::vector<std::string_view> kSubjects = {"i", "we", "he", "it", "you", "she", "they", "there"};
const std::vector<std::string_view> kContractions = {"i'm",   "i'd",   "i've",    "we'd",   "he's",     "it's",
                                                     "we're", "we've", "she's",   "you're", "they're", "there's"};
const std::vector<std::string_view> kDeterminers = {"a", "an", "my", "the", "our", "his", "her", "their"};
const std::vector<std::string_view> kListEnders = {"first", "firstly", "step one", "number one",
                                                   "bullet", "heading", "title"};
const std::vector<std::string_view> kKeepCase = {"npm", "pnpm", "tvOS", "macOS", "watchOS", "visionOS"};

constexpr std::size_t kMaxHeadingWords = 8;
constexpr std::size_t kMaxPauseItemWords = 100;
constexpr std::size_t kMaxIntroWords = 12;
constexpr std::size_t kMaxLeadWords = 25;
constexpr std::size_t kMaxHeadWords = 20;
constexpr double kMinPause = 0.6;
constexpr double kHardPause = 0.9;

enum Break : unsigned char { Hard = 0, Soft = 1, None = 2 };

bool in(const std::vector<std::string_view>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Trimmed at both ends of every character that is neither alphanumeric nor "'".
std::string_view trim_to_word(std::string_view w) {
  std::size_t begin = w.size(), end = 0, i = 0;
  while (i < w.size()) {
    std::size_t at = i;
    std::int32_t c = base::text::next(w, i);
    if (base::text::is_alnum(c) || c == '\'') {
      begin = std::min(begin, at);
      end = i;
    }
  }
  return begin < end ? w.substr(begin, end - begin) : std::string_view{};
}

std::string cue_word(std::string_view w) {
  return base::text::lower(trim_to_word(w));
}

std::string nth_cue_word(std::string_view text, std::size_t n) {
  auto words = base::text::words(text);
  return n < words.size() ? cue_word(words[n]) : std::string{};
}

std::size_t word_count(std::string_view s) {
  return base::text::words(s).size();
}

bool ends_with_one_of(std::string_view s, std::string_view set) { return !s.empty() && set.find(s.back()) != set.npos; }

struct Marks {
  std::vector<unsigned char> breaks;
  std::vector<std::optional<std::size_t>> commas;
};

Marks build_marks(const std::vector<std::string>& sentences, const dictation::Pauses& pauses) {
  Marks marks{std::vector<unsigned char>(sentences.size(), Break::None),
              std::vector<std::optional<std::size_t>>(sentences.size())};
  if (pauses.empty()) return marks;
  struct Point {
    std::size_t at;  // characters of the whole text
    bool end;
    std::size_t sentence, comma;  // comma: byte offset inside the sentence
  };
  std::vector<Point> points;
  std::size_t offset = 0, total = 0;
  for (std::size_t s = 0; s < sentences.size(); ++s) {
    const std::string& text = sentences[s];
    std::size_t chars_seen = 0, i = 0;
    while (i < text.size()) {
      std::size_t at = i;
      std::int32_t c = base::text::next(text, i);
      ++chars_seen;
      if (c == ',') points.push_back({offset + chars_seen, false, s, at});
    }
    if (s + 1 < sentences.size()) points.push_back({offset + chars_seen, true, s, 0});
    offset += chars_seen + 1;
    total = offset - 1;
  }
  const double tolerance = std::max<double>(static_cast<double>(total / 60), 12.0);
  for (const auto& [length, position] : pauses) {
    if (std::isnan(length) || length < kMinPause || !std::isfinite(position)) continue;
    double target = std::round(std::clamp(position, 0.0, 1.0) * static_cast<double>(total));
    const Point* best = nullptr;
    double best_distance = 0;
    for (const auto& p : points) {
      double distance = std::fabs(static_cast<double>(p.at) - target);
      if (distance > tolerance) continue;
      if (!best || distance < best_distance || (distance == best_distance && p.end && !best->end)) {
        best = &p;
        best_distance = distance;
      }
    }
    if (!best) continue;
    if (!best->end) {
      auto& comma = marks.commas[best->sentence];
      comma = comma ? std::min(*comma, best->comma) : best->comma;
    } else if (marks.breaks[best->sentence] != Break::Hard) {
      marks.breaks[best->sentence] = length < kHardPause ? Break::Soft : Break::Hard;
    }
  }
  return marks;
}

// "Groceries, milk, bread" with a pause on the comma: "Groceries: milk, bread".
std::string apply_topic_colon(const std::string& sentence, std::size_t comma) {
  std::string_view head = std::string_view(sentence).substr(0, comma);
  std::size_t words = word_count(head);
  if (words < 1 || words > kMaxHeadWords || in(kLeadStopWords, first_word(head))) return sentence;
  return std::string(head) + ":" + sentence.substr(comma + 1);
}

enum class Kind { Paragraph, Bullet, Numbered, Heading };
struct Item {
  Kind kind;
  std::string text;
};

class Builder {
 public:
  std::vector<Item> items;
  std::vector<std::string> pending;
  bool structured = false;

  void flush() {
    if (pending.empty()) return;
    std::vector<std::string_view> views(pending.begin(), pending.end());
    items.push_back({Kind::Paragraph, base::text::join(views)});
    pending.clear();
  }

  // An introduction such as "Here is the plan." before a list becomes "Here is the plan:".
  void open_list() {
    flush();
    structured = true;
    if (items.empty() || items.back().kind != Kind::Paragraph) return;
    std::string& text = items.back().text;
    auto sentences = split_sentences(text);
    if (!sentences.empty() && sentences.back().ends_with('.') && word_count(sentences.back()) <= kMaxIntroWords)
      text.back() = ':';
  }

  void block(const std::vector<std::string>& s, const std::vector<unsigned char>& breaks, bool not_last_block) {
    if (pause_list(s, breaks)) return;
    for (std::size_t i = 0; i < s.size();) {
      if (auto next = heading(s, i, not_last_block)) {
        i = *next;
      } else if (auto after_list = numbered(s, i)) {
        i = *after_list;
      } else if (auto after_bullets = bullets(s, i)) {
        i = *after_bullets;
      } else if (auto after_run = repeated_lead(s, i)) {
        i = *after_run;
      } else if (inline_run(s[i])) {
        ++i;
      } else {
        pending.push_back(s[i++]);
      }
    }
    flush();
  }

 private:
  void append(Kind kind, std::string text) { items.push_back({kind, std::move(text)}); }

  bool pause_list(const std::vector<std::string>& s, const std::vector<unsigned char>& breaks) {
    const std::size_t n = s.size();
    if (n < 2 || std::count(breaks.begin(), breaks.begin() + static_cast<std::ptrdiff_t>(n - 1), Break::Soft) < 2)
      return false;
    std::vector<std::string> list;
    std::vector<std::string_view> current;
    for (std::size_t k = 0; k < n; ++k) {
      current.push_back(s[k]);
      if (breaks[k] == Break::Soft || k + 1 == n) {
        list.push_back(base::text::join(current));
        current.clear();
      }
    }
    for (const auto& item : list)
      if (word_count(item) > kMaxPauseItemWords) return false;
    open_list();
    for (auto& item : list) append(Kind::Bullet, std::move(item));
    flush();
    return true;
  }

  std::optional<std::size_t> heading(const std::vector<std::string>& s, std::size_t i, bool not_last_block) {
    auto cue = strip_cue_inner(s[i], kHeadingCues, true);
    if (!cue || word_count(cue->second) > kMaxHeadingWords || (i + 1 == s.size() && !not_last_block))
      return std::nullopt;
    flush();
    structured = true;
    std::string_view rest = cue->second;
    while (!rest.empty() && std::string_view(",.:;").find(rest.back()) != rest.npos) rest.remove_suffix(1);
    append(Kind::Heading, capitalize(rest));
    return i + 1;
  }

  std::optional<std::size_t> numbered(const std::vector<std::string>& s, std::size_t i) {
    auto start = strip_cue_inner(s[i], kListStartCues, true);
    if (!start) return std::nullopt;
    std::vector<std::string> list = {capitalize(start->second)};
    const std::optional<std::string> subject = subject_stem(first_word(list.front()));
    std::size_t j = i + 1;
    while (j < s.size()) {
      auto cue = strip_cue_inner(s[j], kListNextCues, false);
      if (!cue) cue = strip_cue_inner(s[j], kAllListCues, true);
      if (!cue || in(kListEnders, cue->first)) break;
      const std::string& rest = cue->second;
      const std::string w = first_word(rest);
      const bool punctuated = ends_with_one_of(base::text::words(s[j]).front(), ",:");
      const bool many = list.size() > 2;
      const bool last_cue = cue->first == "finally" || cue->first == "lastly";
      bool item = true;
      if (last_cue) {
        const std::string second = nth_cue_word(rest, 1);
        if (in(kContractions, w)) {
          if (subject && subject_stem(w) == subject) {
            item = punctuated || (!in(kStateWords, second) && !subject_is_narration(w, subject, many));
          } else {
            item = punctuated;
          }
        } else {
          bool settled = in(kStateWords, w) || (w == "at" && in(kAtStates, second));
          item = punctuated || (!settled && !subject_is_narration(w, subject, many));
        }
      } else if (cue->first == "then") {
        if (w == "again" || w == "and") {
          item = false;
        } else if (punctuated) {
          item = true;
        } else if (subject_is_narration(w, subject, many)) {
          item = false;
        } else if (in(kDeterminers, w) && list.size() >= 3) {
          item = std::any_of(list.begin(), list.end(), [](const std::string& it) { return in(kDeterminers, first_word(it)); });
        }
      }
      if (!item) break;
      list.push_back(capitalize(rest));
      ++j;
      if (last_cue) break;
    }
    if (list.size() <= 2) return std::nullopt;
    open_list();
    for (auto& it : list) append(Kind::Numbered, std::move(it));
    return j;
  }

  std::optional<std::size_t> bullets(const std::vector<std::string>& s, std::size_t i) {
    std::vector<std::string> list;
    std::size_t j = i;
    for (; j < s.size(); ++j) {
      auto cue = strip_cue_inner(s[j], kBulletCues, true);
      if (!cue) break;
      list.push_back(capitalize(cue->second));
    }
    if (list.size() <= 1) return std::nullopt;
    open_list();
    for (auto& it : list) append(Kind::Bullet, std::move(it));
    return j;
  }

  std::optional<std::size_t> repeated_lead(const std::vector<std::string>& s, std::size_t i) {
    auto lead = [](const std::string& sentence) { return nth_cue_word(sentence, 0) + " " + nth_cue_word(sentence, 1); };
    std::size_t words = word_count(s[i]);
    if (words < 2 || words > kMaxLeadWords || in(kLeadStopWords, first_word(s[i]))) return std::nullopt;
    std::size_t j = i + 1;
    while (j < s.size() && word_count(s[j]) <= kMaxLeadWords && lead(s[j]) == lead(s[i])) ++j;
    if (j - i < 3) return std::nullopt;
    open_list();
    for (std::size_t k = i; k < j; ++k) append(Kind::Bullet, s[k]);
    return j;
  }

  // "Pack these, shirts for work, shirts for gym, shirts for dinner": the head and
  // three or more short parts that begin alike.
  bool inline_run(const std::string& sentence) {
    std::vector<std::string_view> parts;
    std::string_view rest = sentence;
    for (std::size_t cut; (cut = rest.find(", ")) != rest.npos; rest.remove_prefix(cut + 2))
      parts.push_back(rest.substr(0, cut));
    parts.push_back(rest);
    if (parts.size() < 2) return false;
    auto is_short = [](std::string_view part) {
      std::string w = first_word(part);
      if (w.empty() || in(kLeadStopWords, w) || word_count(part) >= 5) return false;
      std::size_t i = 0;
      while (i < w.size())
        if (!base::text::is_alpha(base::text::next(w, i))) return false;
      return true;
    };
    for (std::size_t p = 1; p < parts.size();) {
      if (!is_short(parts[p])) {
        ++p;
        continue;
      }
      const std::string lead = first_word(parts[p]);
      std::size_t q = p + 1;
      while (q < parts.size() && is_short(parts[q]) && first_word(parts[q]) == lead) ++q;
      if (q - p < 3) {
        p = q;
        continue;
      }
      if (q < parts.size()) {
        std::string next = first_word(parts[q]);
        if (next == "and" || next == "or") {
          p = q;
          continue;
        }
      }
      pending.push_back(base::text::join({parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(p)}, ", ") + ":");
      flush();
      structured = true;
      for (std::size_t k = p; k < q; ++k) append(Kind::Bullet, std::string(parts[k]));
      if (q < parts.size())
        append(Kind::Bullet, base::text::join({parts.begin() + static_cast<std::ptrdiff_t>(q), parts.end()}, ", "));
      return true;
    }
    return false;
  }
};

std::string render(const std::vector<Item>& items, StructureFormat format) {
  std::string out;
  int number = 0;
  for (const auto& item : items) {
    if (!out.empty()) out += '\n';
    number = item.kind == Kind::Numbered ? number + 1 : 0;
    switch (item.kind) {
      case Kind::Paragraph:
        out += item.text;
        break;
      case Kind::Bullet:
        out += (format == StructureFormat::Markdown ? "- " : "\u2022 ") + item.text;
        break;
      case Kind::Heading:
        out += (format == StructureFormat::Markdown ? "## " : "") + item.text;
        break;
      case Kind::Numbered:
        out += std::to_string(number) + ". " + item.text;
        break;
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> split_sentences(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t k = 0; k < text.size(); ++k) {
    char ch = text[k];
    if ((ch == '.' || ch == '!' || ch == '?') && (k + 1 == text.size() || text[k + 1] == ' ')) {
      out.emplace_back(text.substr(start, k + 1 - start));
      start = k + 2;
    }
  }
  if (start < text.size()) out.emplace_back(text.substr(start));
  return out;
}

std::optional<std::pair<std::string, std::string>> strip_cue_inner(std::string_view sentence,
                                                                   const std::vector<std::string_view>& cues,
                                                                   bool punctuated) {
  auto words = base::text::words(sentence);
  for (auto cue : cues) {
    std::size_t k = base::text::words(cue).size();
    if (k == 0 || k > words.size()) continue;
    std::string joined;
    for (std::size_t w = 0; w < k; ++w) joined += (w ? " " : "") + cue_word(words[w]);
    if (joined != cue) continue;
    if (punctuated && !ends_with_one_of(words[k - 1], ",:")) continue;
    std::string_view after = sentence.substr(static_cast<std::size_t>(words[k - 1].data() - sentence.data()) +
                                             words[k - 1].size());
    after = base::text::trim(after);
    while (!after.empty() && (after.front() == ',' || after.front() == ':')) after.remove_prefix(1);
    after = base::text::trim(after);
    if (after.empty()) continue;
    return std::pair{std::string(cue), std::string(after)};
  }
  return std::nullopt;
}

std::string first_word(std::string_view text) {
  auto words = base::text::words(text);
  if (words.empty()) return {};
  std::string word(words.front());
  for (std::size_t at; (at = word.find("\u2019")) != std::string::npos;) word.replace(at, 3, "'");
  return base::text::lower(trim_to_word(word));
}

std::string capitalize(std::string_view text) {
  auto words = base::text::words(text);
  if (!words.empty()) {
    std::string_view w = words.front();
    while (!w.empty()) {
      std::size_t end = w.size();
      if (base::text::is_alnum(base::text::prev(w, end))) break;
      w = w.substr(0, end);
    }
    if (!w.empty()) {
      std::size_t i = 0;
      std::int32_t c1 = base::text::next(w, i);
      std::int32_t c2 = i < w.size() ? base::text::next(w, i) : -1;
      if ((base::text::is_lower(c1) && base::text::is_upper(c2)) || in(kKeepCase, w)) return std::string(text);
    }
  }
  return base::text::capitalize(text);
}

std::optional<std::string> subject_stem(std::string_view word) {
  std::string_view stem = word.substr(0, word.find('\''));
  if (!in(kSubjects, stem)) return std::nullopt;
  return std::string(stem);
}

bool subject_is_narration(std::string_view word, const std::optional<std::string>& list_subject, bool many_items) {
  if (!in(kSubjects, word) && !in(kContractions, word)) return false;
  if (!list_subject) return word != "you";
  if (!many_items) return false;
  return subject_stem(word) != list_subject;
}

std::string structure_text(std::string_view text, const dictation::Pauses& pauses, StructureFormat format) {
  std::string_view trimmed = base::text::trim(text);
  if (format == StructureFormat::Off || trimmed.empty() || trimmed.find('\n') != trimmed.npos)
    return std::string(text);
  std::vector<std::string> sentences = split_sentences(base::text::join(base::text::words(trimmed)));
  Marks marks = build_marks(sentences, pauses);
  for (std::size_t s = 0; s < sentences.size(); ++s)
    if (marks.commas[s]) sentences[s] = apply_topic_colon(sentences[s], *marks.commas[s]);

  Builder builder;
  for (std::size_t first = 0; first < sentences.size();) {
    std::size_t last = first;
    while (last + 1 < sentences.size() && marks.breaks[last] != Break::Hard) ++last;
    std::vector<std::string> block(sentences.begin() + static_cast<std::ptrdiff_t>(first),
                                   sentences.begin() + static_cast<std::ptrdiff_t>(last + 1));
    std::vector<unsigned char> breaks(marks.breaks.begin() + static_cast<std::ptrdiff_t>(first),
                                      marks.breaks.begin() + static_cast<std::ptrdiff_t>(last + 1));
    builder.block(block, breaks, last + 1 < sentences.size());
    first = last + 1;
  }
  if (!builder.structured) return std::string(text);
  return render(builder.items, format);
}

}  // namespace dictation::structure
