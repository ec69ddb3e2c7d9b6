#include "dictation/formatting.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "dictation/self_correct.h"

namespace dictation {
namespace {

using Tokens = std::vector<std::string_view>;

template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

constexpr std::array<std::string_view, 14> kOrdinals = {"first",  "firstly", "second", "secondly", "third",
                                                        "thirdly", "fourth", "fourthly", "fifth",   "sixth",
                                                        "seventh", "eighth", "ninth",    "tenth"};
constexpr std::array<std::string_view, 16> kConnectors = {"of",   "or",    "as",    "if",    "and",     "but",
                                                          "who",  "that",  "whom",  "than",  "which",   "while",
                                                          "though", "because", "whether", "although"};
constexpr std::array<std::string_view, 17> kListNouns = {
    "list",   "plan",   "lists",   "goals",   "steps",     "items",     "tasks",     "ideas",     "plans",
    "things", "agenda", "topics",  "reasons", "options",   "checklist", "questions", "priorities"};
constexpr std::array<std::string_view, 4> kIntroEndings = {"is", "are", "include", "includes"};
constexpr std::array<std::string_view, 9> kFormatWords = {"in",   "as",    "use",    "with",     "into",
                                                          "make", "using", "format", "formatted"};
constexpr std::array<std::string_view, 10> kDeterminers = {"my",  "the",   "our",   "his",  "her",
                                                           "its", "your",  "these", "those", "their"};
constexpr std::array<std::string_view, 4> kSequenceCues = {"also", "plus", "and then", "another thing"};
constexpr std::array<std::string_view, 19> kBlocking = {"a",   "an",   "my",   "no",    "to",    "the",  "our",
                                                        "his", "her",  "its",  "this",  "that",  "each", "your",
                                                        "these", "those", "every", "their", "another"};

enum class MarkKind { Break, Close, Join, Open, Quote };
struct Mark {
  std::string_view phrase;
  std::string_view output;
  MarkKind kind;
};
constexpr std::array<Mark, 37> kMarks = {{
    {"start a new paragraph", "\n\n", MarkKind::Break},
    {"new paragraph", "\n\n", MarkKind::Break},
    {"skip a line", "\n\n", MarkKind::Break},
    {"new line", "\n", MarkKind::Break},
    {"period", ".", MarkKind::Close},
    {"comma", ",", MarkKind::Close},
    {"question mark", "?", MarkKind::Close},
    {"exclamation point", "!", MarkKind::Close},
    {"exclamation mark", "!", MarkKind::Close},
    {"colon", ":", MarkKind::Close},
    {"semicolon", ";", MarkKind::Close},
    {"ellipsis", "\u2026", MarkKind::Close},
    {"percent sign", "%", MarkKind::Close},
    {"degree symbol", "\u00b0", MarkKind::Close},
    {"quotation mark", "\"", MarkKind::Quote},
    {"apostrophe", "'", MarkKind::Join},
    {"dash", "-", MarkKind::Join},
    {"em dash", "\u2014", MarkKind::Join},
    {"asterisk", "*", MarkKind::Join},
    {"ampersand", "&", MarkKind::Join},
    {"slash", "/", MarkKind::Join},
    {"forward slash", "/", MarkKind::Join},
    {"backslash", "\\", MarkKind::Join},
    {"underscore", "_", MarkKind::Join},
    {"tilde", "~", MarkKind::Join},
    {"plus sign", "+", MarkKind::Join},
    {"minus sign", "-", MarkKind::Join},
    {"equals sign", "=", MarkKind::Join},
    {"at symbol", "@", MarkKind::Join},
    {"at sign", "@", MarkKind::Join},
    {"hashtag", "#", MarkKind::Open},
    {"open parenthesis", "(", MarkKind::Open},
    {"open paren", "(", MarkKind::Open},
    {"close parenthesis", ")", MarkKind::Close},
    {"close paren", ")", MarkKind::Close},
    {"open angle bracket", "<", MarkKind::Open},
    {"close angle bracket", ">", MarkKind::Close},
}};

bool ends_with_one_of(std::string_view s, std::string_view set) { return !s.empty() && set.find(s.back()) != set.npos; }

std::string core(std::string_view token) { return token_core(token); }

struct Marker {
  std::optional<int> value;
  std::size_t index = 0;
  std::size_t span = 1;
};

std::vector<Marker> find_markers(const Tokens& toks) {
  std::vector<Marker> out;
  for (std::size_t i = 0; i < toks.size(); ++i) {
    std::string c = core(toks[i]);
    if (c == "number" && i + 1 < toks.size()) {
      if (auto v = cue_value(core(toks[i + 1]))) {
        out.push_back({v, i, 2});
        ++i;
        continue;
      }
    }
    if (auto v = digit_cue_value(toks[i])) {
      out.push_back({v, i, 1});
    } else if (auto v2 = cue_value(c)) {
      out.push_back({v2, i, 1});
    } else if (c == "next" || c == "lastly" || c == "finally") {
      out.push_back({std::nullopt, i, 1});
    }
  }
  return out;
}

// Positions (into `markers`) of the first numbered run of two or more: 1, 2, 3, …
// with value-less continuations once two are in.
std::vector<std::size_t> numbered_run(const std::vector<Marker>& markers) {
  for (std::size_t a = 0; a < markers.size(); ++a) {
    if (markers[a].value != 1) continue;
    std::vector<std::size_t> run = {a};
    int expected = 2;
    for (std::size_t b = a + 1; b < markers.size(); ++b) {
      if (markers[b].value == expected) {
        run.push_back(b);
        ++expected;
      } else if (!markers[b].value && run.size() >= 2) {
        run.push_back(b);
      }
    }
    if (run.size() >= 2) return run;
  }
  return {};
}

Tokens slice(const Tokens& toks, std::size_t from, std::size_t to) {
  return Tokens(toks.begin() + static_cast<std::ptrdiff_t>(from), toks.begin() + static_cast<std::ptrdiff_t>(to));
}

bool at_clause_start(const Tokens& toks, std::size_t i) { return i == 0 || ends_with_one_of(toks[i - 1], ",.:;"); }

std::string numbered_list(const Tokens& toks, const std::string& base) {
  auto markers = find_markers(toks);
  auto run = numbered_run(markers);
  std::vector<std::vector<std::string_view>> items;
  for (std::size_t k = 0; k < run.size(); ++k) {
    const Marker& m = markers[run[k]];
    std::size_t end = k + 1 < run.size() ? markers[run[k + 1]].index : toks.size();
    items.push_back(slice(toks, std::min(m.index + m.span, end), end));
  }
  const std::string trimmed(base::text::trim(base));
  if (items.size() == 2 && (items[0].size() <= 1 || items[1].size() <= 1)) return trimmed;
  for (const auto& item : items) {
    if (item.empty()) continue;
    if (in(kConnectors, core(item.front()))) return trimmed;
    std::string last = core(item.back());
    if (last == "or" || last == "and") return trimmed;
  }

  const Marker& first = markers[run.front()];
  const std::size_t u = first.index;
  auto core_at = [&](std::size_t i) { return core(toks[i]); };
  auto bullets = [&](std::size_t intro_end) {
    return render_list(slice(toks, 0, intro_end), items, true).value_or(trimmed);
  };
  bool ordinary_intro = false;
  if (u >= 2) {
    std::string c2 = core_at(u - 2), c1 = core_at(u - 1);
    if (c2 == "bullet" && (c1 == "point" || c1 == "points")) {
      if (u == 2) return bullets(0);
      std::string c3 = core_at(u - 3);
      if (in(kDeterminers, c3)) {
        ordinary_intro = true;
      } else {
        return bullets(in(kFormatWords, c3) ? u - 3 : u - 2);
      }
    }
    if (!ordinary_intro && c1 == "bullets" && in(kFormatWords, c2)) return bullets(u - 2);
  }

  Tokens intro = slice(toks, 0, u);
  bool accept = digit_cue_value(toks[u]).has_value() || in(kOrdinals, core_at(u));
  if (!accept) {
    accept = std::all_of(run.begin(), run.end(), [&](std::size_t r) { return at_clause_start(toks, markers[r].index); });
  }
  if (!accept && !intro.empty()) {
    accept = std::any_of(intro.begin(), intro.end(), [](std::string_view t) { return in(kListNouns, core(t)); }) ||
             in(kIntroEndings, core(intro.back()));
  }
  if (!accept) return trimmed;
  return render_list(intro, items, false).value_or(trimmed);
}

// "Buy bread, also get milk, plus …": three or more sequence cues at clause starts.
std::string sequence_list(const Tokens& toks, const std::string& base) {
  struct Cue {
    std::size_t index, span;
  };
  std::vector<Cue> cues;
  for (std::size_t i = 0; i < toks.size();) {
    bool matched = false;
    if (at_clause_start(toks, i)) {
      for (auto cue : kSequenceCues) {
        auto words = base::text::words(cue);
        if (i + words.size() > toks.size()) continue;
        bool eq = true;
        for (std::size_t w = 0; w < words.size() && eq; ++w) eq = core(toks[i + w]) == words[w];
        if (eq) {
          cues.push_back({i, words.size()});
          i += words.size();
          matched = true;
          break;
        }
      }
    }
    if (!matched) ++i;
  }
  const std::string trimmed(base::text::trim(base));
  if (cues.size() < 3) return trimmed;
  std::vector<std::vector<std::string_view>> items = {slice(toks, 0, cues[0].index)};
  for (std::size_t k = 0; k < cues.size(); ++k) {
    std::size_t end = k + 1 < cues.size() ? cues[k + 1].index : toks.size();
    items.push_back(slice(toks, cues[k].index + cues[k].span, end));
  }
  for (const auto& item : items)
    if (item.size() < 2) return trimmed;
  return render_list({}, items, true).value_or(trimmed);
}

const Mark* find_mark(std::string_view key) {
  for (const auto& m : kMarks)
    if (m.phrase == key) return &m;
  return nullptr;
}

}  // namespace

std::optional<int> cue_value(std::string_view c) {
  static constexpr std::array<std::array<std::string_view, 3>, 10> kWords = {{
      {"one", "first", "firstly"},
      {"two", "second", "secondly"},
      {"three", "third", "thirdly"},
      {"four", "fourth", "fourthly"},
      {"five", "fifth", ""},
      {"six", "sixth", ""},
      {"seven", "seventh", ""},
      {"eight", "eighth", ""},
      {"nine", "ninth", ""},
      {"ten", "tenth", ""},
  }};
  if (c.empty()) return std::nullopt;
  for (std::size_t v = 0; v < kWords.size(); ++v)
    if (in(kWords[v], c)) return static_cast<int>(v + 1);
  return std::nullopt;
}

std::optional<int> digit_cue_value(std::string_view token) {
  if (token.size() < 2 || (token.back() != '.' && token.back() != ')')) return std::nullopt;
  std::string_view rest = token.substr(0, token.size() - 1);
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  int value = 0;
  for (char ch : rest) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = std::min(value * 10 + (ch - '0'), 100);
  }
  if (value < 1 || value > 10) return std::nullopt;
  return value;
}

std::string mark_token_key(std::string_view token) {
  std::string key = token_core(token);
  std::replace(key.begin(), key.end(), '-', ' ');
  return key;
}

std::string clean_item(std::string_view text) {
  std::string_view s = base::text::trim_end_marks(base::text::trim_start_marks(base::text::trim(text), ",.:;"), ",:;");
  if (!s.empty() && s.back() == '.') {
    std::string_view before = s.substr(0, s.size() - 1);
    if (before.find_first_of(".!?") == std::string_view::npos) s = base::text::trim_end(before);
  }
  return capitalize(base::text::trim(s));
}

std::optional<std::string> render_list(const std::vector<std::string_view>& intro,
                                       const std::vector<std::vector<std::string_view>>& items, bool bulleted) {
  std::vector<std::string> lines;
  for (const auto& item : items) {
    std::string cleaned = clean_item(base::text::join(item));
    if (cleaned.empty()) return std::nullopt;
    lines.push_back(std::move(cleaned));
  }
  std::string out;
  const std::string joined = base::text::join(intro);
  std::string_view head = base::text::trim(joined);
  head = base::text::trim_end_marks(head, ",-:;");
  if (!head.empty()) {
    out = capitalize(head);
    if (!ends_with_one_of(out, ".!?")) out += ':';
  }
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (!out.empty()) out += '\n';
    out += bulleted ? "- " : std::to_string(k + 1) + ". ";
    out += lines[k];
  }
  return out;
}

std::string format_dictation(std::string_view text) {
  std::string_view trimmed = base::text::trim(text);
  if (trimmed.empty()) return {};
  std::string base = clean_backtrack(trimmed);
  if (base::text::is_blank(base)) base = std::string(trimmed);
  auto toks = base::text::words(base);
  if (toks.size() <= 3) return std::string(base::text::trim(base));
  if (!numbered_run(find_markers(toks)).empty()) return numbered_list(toks, base);
  return sequence_list(toks, base);
}

std::string apply_marks_to_line(std::string_view line) {
  auto toks = base::text::words(line);
  std::vector<std::string> keys;
  for (auto t : toks) keys.push_back(mark_token_key(t));
  std::string out;
  bool space_pending = false, quote_opens = true;
  auto emit_word = [&](std::string_view word) {
    if (space_pending) out += ' ';
    out += word;
    space_pending = true;
  };
  auto ends_in_break = [&] { return out.empty() || out.back() == '\n'; };
  for (std::size_t i = 0; i < toks.size();) {
    const Mark* mark = nullptr;
    std::size_t len = 0;
    for (std::size_t l = 4; l >= 1 && !mark; --l) {
      if (i + l > toks.size()) continue;
      std::string key = keys[i];
      for (std::size_t j = i + 1; j < i + l; ++j) key += " " + keys[j];
      if ((mark = find_mark(key))) len = l;
    }
    if (!mark) {
      emit_word(toks[i++]);
      continue;
    }
    bool blocked = (i > 0 && in(kBlocking, keys[i - 1])) || (i + len < toks.size() && keys[i + len] == "of");
    if (blocked) {
      emit_word(toks[i++]);
      continue;
    }
    MarkKind kind = mark->kind;
    if (kind == MarkKind::Quote) {
      kind = quote_opens ? MarkKind::Open : MarkKind::Close;
      quote_opens = !quote_opens;
    }
    switch (kind) {
      case MarkKind::Close:
      case MarkKind::Join:
        if (ends_in_break()) {
          emit_word(toks[i++]);
          continue;
        }
        if (!out.ends_with(mark->output) && !(ends_with_one_of(mark->output, ".!?") && ends_with_one_of(out, ".!?")))
          out += mark->output;
        space_pending = kind == MarkKind::Close;
        break;
      case MarkKind::Open:
        if (space_pending && !out.empty()) out += ' ';
        out += mark->output;
        space_pending = false;
        break;
      case MarkKind::Break: {
        while (!out.empty() && out.back() == ' ') out.pop_back();
        if (out.empty()) {
          emit_word(toks[i++]);
          continue;
        }
        std::size_t have = out.size() - std::min(out.size(), out.find_last_not_of('\n') + 1);
        for (std::size_t n = have; n < mark->output.size(); ++n) out += '\n';
        space_pending = false;
        break;
      }
      case MarkKind::Quote:
        break;
    }
    i += len;
  }
  return out;
}

std::string apply_spoken_marks(std::string_view text, platform::focus::DictationMode mode) {
  if (mode == platform::focus::DictationMode::Code) return std::string(text);
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    out += apply_marks_to_line(text.substr(start, nl == text.npos ? text.npos : nl - start));
    if (nl == text.npos) break;
    out += '\n';
    start = nl + 1;
  }
  if (base::text::is_blank(out) && !base::text::is_blank(text)) return std::string(text);
  return out;
}

std::string strip_trailing_period(std::string_view text, platform::focus::DictationMode mode,
                                  storage::polish_style::Style style) {
  std::string_view t = base::text::trim_end(text);
  if (style == storage::polish_style::Style::Formal || t.empty() || t.back() != '.' || t.ends_with(".."))
    return std::string(text);
  if (style == storage::polish_style::Style::Default && mode != platform::focus::DictationMode::Chat)
    return std::string(text);
  if (t.find('\n') != t.npos) return std::string(text);
  if (style != storage::polish_style::Style::VeryCasual &&
      std::count_if(t.begin(), t.end(), [](char c) { return c == '.' || c == '!' || c == '?'; }) > 2)
    return std::string(text);
  return std::string(base::text::trim_end(t.substr(0, t.size() - 1)));
}

}  // namespace dictation
