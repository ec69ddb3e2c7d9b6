#include "support/vocab.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include "base/text.h"

namespace support::vocab {
namespace {

// The code point at byte `i` of `s` and the index after it; an ill-formed sequence gives
// a negative value and advances past it.
UChar32 next_char(std::string_view s, std::size_t& i) {
  const unsigned char b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  std::int32_t at = static_cast<std::int32_t>(i);
  UChar32 c;
  U8_NEXT(s.data(), at, static_cast<std::int32_t>(s.size()), c);
  i = static_cast<std::size_t>(at);
  return c;
}

bool is_letter(UChar32 c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return c > 0 && u_isUAlphabetic(c);
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool has_letter(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (is_letter(next_char(s, i))) return true;
  return false;
}

std::string_view first_word(std::string_view s) {
  auto words = base::text::words(s);
  return words.empty() ? std::string_view{} : words.front();
}

// The characters `word_core` strips from both ends, as UTF-8.
constexpr std::array<std::string_view, 27> kOuterPunct = {
    "!",  "\"", "'",  "(",  ")",  "*",  ",",  ".",  ":",  ";",  "<",  ">",  "?",          "[",
    "]",  "{",  "|",  "}",  "~",  "`",  "\u2013", "\u2014", "\u2018", "\u2019", "\u201C", "\u201D", "\u2026"};

// ASCII members of the set, for the common case.
constexpr bool ascii_outer_punct(unsigned char c) {
  return c < 0x80 && std::string_view("!\"'()*,.:;<>?[]{|}~`").find(static_cast<char>(c)) != std::string_view::npos;
}

bool strip_front(std::string_view& s) {
  const auto c = static_cast<unsigned char>(s.front());
  if (c < 0x80) {
    if (!ascii_outer_punct(c)) return false;
    s.remove_prefix(1);
    return true;
  }
  if (c != 0xE2) return false;
  for (auto p : kOuterPunct)
    if (s.starts_with(p)) {
      s.remove_prefix(p.size());
      return true;
    }
  return false;
}

bool strip_back(std::string_view& s) {
  const auto c = static_cast<unsigned char>(s.back());
  if (c < 0x80) {
    if (!ascii_outer_punct(c)) return false;
    s.remove_suffix(1);
    return true;
  }
  if (s.size() < 3 || static_cast<unsigned char>(s[s.size() - 3]) != 0xE2) return false;
  for (auto p : kOuterPunct)
    if (s.ends_with(p)) {
      s.remove_suffix(p.size());
      return true;
    }
  return false;
}

bool is_unit_word(std::string_view w) {
  return std::find(UNIT_WORDS.begin(), UNIT_WORDS.end(), w) != UNIT_WORDS.end();
}

bool is_source_extension(std::string_view ext) {
  return std::find(SOURCE_EXTENSIONS.begin(), SOURCE_EXTENSIONS.end(), ext) != SOURCE_EXTENSIONS.end();
}

std::size_t char_length_at(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 1;
  std::size_t j = i;
  next_char(s, j);
  return j - i;
}

// Foreign phrases whose first word is `w`, to skip the phrase scan for most tokens.
struct PhraseIndex {
  std::vector<std::vector<std::string>> phrases;
  std::uint64_t first_word_lengths = 0;  // bit n: some phrase starts with an n-byte word

  // False when no phrase can start with a word of this core; lower-casing an ASCII word
  // keeps its length, so its length alone can rule it out.
  bool may_start_phrase(std::string_view core) const {
    if (std::any_of(core.begin(), core.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
      return true;
    return core.size() < 64 && (first_word_lengths >> core.size() & 1u) != 0;
  }
};

const PhraseIndex& phrase_index() {
  static const PhraseIndex index = [] {
    PhraseIndex p;
    for (auto text : OS_ERROR_TEXTS) {
      std::vector<std::string> words;
      for (auto w : base::text::words(text)) words.push_back(lower(word_core(w)));
      p.phrases.push_back(std::move(words));
    }
    std::stable_sort(p.phrases.begin(), p.phrases.end(),
                     [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const auto& ph : p.phrases)
      if (ph.front().size() < 64) p.first_word_lengths |= std::uint64_t{1} << ph.front().size();
    return p;
  }();
  return index;
}

// Bytes one `explains` call may read in searches and holes. The search budget bounds how
// often a piece is searched and a hole judged, but each of those reads up to the whole
// line, so a long line full of a piece's text (": " thirty thousand times) would still
// take minutes; past this much reading the line is not explained, and redaction turns
// it into prose markers.
constexpr std::uint64_t kHoleBytesPerLine = 8u << 20;

// Whether every token of a hole is consumed: by a whole error text starting at it, or
// alone as a value. Charges the hole's length to `work`; fails once it is spent.
bool hole_consumed(std::string_view hole, std::uint64_t& work) {
  if (work <= hole.size()) {
    work = 0;
    return false;
  }
  work -= hole.size() + 1;
  const auto tokens = base::text::words(hole);
  if (tokens.empty()) return true;
  const PhraseIndex& index = phrase_index();
  std::vector<std::optional<std::string>> cores(tokens.size());  // lower-cased, as needed
  auto core_at = [&](std::size_t k) -> const std::string& {
    if (!cores[k]) cores[k] = lower(word_core(tokens[k]));
    return *cores[k];
  };
  std::size_t i = 0;
  while (i < tokens.size()) {
    const std::size_t window = std::min<std::size_t>(12, tokens.size() - i);
    std::size_t taken = 0;
    if (index.may_start_phrase(word_core(tokens[i]))) {
      const std::string& first = core_at(i);
      for (const auto& phrase : index.phrases) {
        if (phrase.size() > window || phrase.front() != first) continue;
        bool equal = true;
        for (std::size_t k = 1; k < phrase.size() && equal; ++k) equal = core_at(i + k) == phrase[k];
        if (equal) {
          taken = phrase.size();
          break;
        }
      }
    }
    if (taken == 0) {
      if (!token_is_value_shaped(tokens[i])) return false;
      taken = 1;
    }
    i += taken;
  }
  return true;
}

}  // namespace

std::string lower(std::string_view s) {
  bool ascii = true;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) return base::text::ascii_lower(s);
  static UCaseMap* const map = [] {
    UErrorCode err = U_ZERO_ERROR;
    return ucasemap_open("", 0, &err);  // root locale: no language-specific rules
  }();
  if (map == nullptr) return std::string(s);
  std::string out(s.size() + s.size() / 2 + 16, '\0');
  UErrorCode err = U_ZERO_ERROR;
  std::int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<std::int32_t>(out.size()), s.data(),
                                         static_cast<std::int32_t>(s.size()), &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(n), '\0');
    err = U_ZERO_ERROR;
    n = ucasemap_utf8ToLower(map, out.data(), static_cast<std::int32_t>(out.size()), s.data(),
                             static_cast<std::int32_t>(s.size()), &err);
  }
  if (U_FAILURE(err)) return std::string(s);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string_view word_core(std::string_view token) {
  while (!token.empty() && strip_front(token)) {
  }
  while (!token.empty() && strip_back(token)) {
  }
  return token;
}

Template Template::parse(std::string_view line) {
  Template t;
  std::string buf;
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == '{' && i + 1 < line.size() && line[i + 1] == '{') {
      buf.push_back('{');
      i += 2;
    } else if (c == '}' && i + 1 < line.size() && line[i + 1] == '}') {
      buf.push_back('}');
      i += 2;
    } else if (c == '{' && line.find('}', i + 1) != std::string_view::npos) {
      t.pieces.push_back(lower(buf));
      buf.clear();
      i = line.find('}', i + 1) + 1;
    } else {
      buf.push_back(c);
      ++i;
    }
  }
  t.pieces.push_back(lower(buf));
  return t;
}

Templates Templates::build(std::span<const std::string_view> lines) {
  Templates out;
  out.templates.reserve(lines.size());
  for (auto line : lines) {
    Template t = Template::parse(line);
    if (std::none_of(t.pieces.begin(), t.pieces.end(), [](const std::string& p) { return has_letter(p); }))
      continue;
    const auto index = static_cast<std::uint32_t>(out.templates.size());
    const std::string_view word = first_word(t.pieces.front());
    if (word.empty())
      out.unanchored.push_back(index);
    else
      out.by_first_word[std::string(word)].push_back(index);
    out.templates.push_back(std::move(t));
  }
  return out;
}

namespace {

bool match_within(std::span<const std::string> pieces, std::string_view text, std::size_t pos,
                  std::uint32_t& budget, std::uint64_t& work) {
  if (pos > text.size()) return false;
  if (pieces.empty()) return pos == text.size();
  const std::string& needle = pieces.front();
  const bool last = pieces.size() == 1;
  if (last && needle.empty()) {
    if (budget == 0) return false;
    // An empty last needle occurs at every character boundary from `pos`, one search
    // each, and only the one at the end can finish the line: spend the searches the
    // walk would, then judge the hole once.
    std::uint32_t searches = 1;
    for (std::size_t i = pos; i < text.size(); i += char_length_at(text, i)) {
      if (searches >= budget) {
        budget = 0;
        return false;
      }
      ++searches;
    }
    budget -= searches;
    return hole_consumed(text.substr(pos), work);
  }
  std::size_t r = pos;
  while (true) {
    if (budget == 0 || work == 0) return false;
    --budget;
    const std::size_t m = text.find(needle, r);
    // The search reads up to the occurrence, or to the end when there is none.
    const std::size_t read = (m == std::string_view::npos ? text.size() : m) - r;
    work = work > read ? work - read : 0;
    if (m == std::string_view::npos) return false;
    const std::size_t after = m + needle.size();
    // For the last piece only an occurrence that ends the text can succeed, so the hole
    // is judged only then.
    if (last ? after == text.size() && hole_consumed(text.substr(pos, m - pos), work)
             : hole_consumed(text.substr(pos, m - pos), work) &&
                   match_within(pieces.subspan(1), text, after, budget, work))
      return true;
    r = m + char_length_at(text, m);
    if (r > text.size()) return false;
  }
}

}  // namespace

bool match_rest(std::span<const std::string> pieces, std::string_view text, std::size_t pos,
                std::uint32_t& budget) {
  std::uint64_t work = kHoleBytesPerLine;
  return match_within(pieces, text, pos, budget, work);
}

bool Templates::explains(std::string_view line) const {
  const std::string n = lower(base::text::one_line(line));
  if (n.empty()) return true;
  const std::string_view w = std::string_view(n).substr(0, n.find(' '));
  std::uint64_t work = kHoleBytesPerLine;  // shared by all candidates of the line
  auto try_candidate = [&](std::uint32_t idx) {
    const Template& t = templates[idx];
    if (work == 0 || !n.starts_with(t.pieces.front())) return false;
    std::uint32_t budget = kBudget;
    return match_within(std::span<const std::string>(t.pieces).subspan(1), n, t.pieces.front().size(), budget,
                        work);
  };
  if (!by_first_word.empty())
    if (auto it = by_first_word.find(w); it != by_first_word.end())
      for (auto idx : it->second)
        if (try_candidate(idx)) return true;
  for (auto idx : unanchored)
    if (try_candidate(idx)) return true;
  return false;
}

const Templates& templates() {
  static const Templates index = [] {
    std::vector<std::string_view> lines;
    lines.reserve(8192);
    std::string_view rest = CORPUS;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      lines.push_back(rest.substr(0, nl));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    lines.insert(lines.end(), OS_ERROR_TEXTS.begin(), OS_ERROR_TEXTS.end());
    return Templates::build(lines);
  }();
  return index;
}

const std::vector<std::vector<std::string>>& foreign_phrases() { return phrase_index().phrases; }

bool is_module_path(std::string_view s) {
  if (s.find("::") == std::string_view::npos) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return is_ascii_letter(c) || is_ascii_digit(c) || std::string_view("#$.:<>_{}").find(c) != std::string_view::npos;
  });
}

bool is_source_location(std::string_view s) {
  if (s.find('.') == std::string_view::npos) return false;
  if (!std::all_of(s.begin(), s.end(), [](char c) {
        return is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '.' || c == '/' || c == ':' || c == '_';
      }))
    return false;
  while (true) {
    const auto colon = s.rfind(':');
    if (colon == std::string_view::npos) break;
    const std::string_view suffix = s.substr(colon + 1);
    if (suffix.empty() || !std::all_of(suffix.begin(), suffix.end(), is_ascii_digit)) break;
    s = s.substr(0, colon);
  }
  const auto dot = s.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(s.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return is_source_extension(ext);
}

bool is_backtrace_frame(std::string_view line) {
  const std::string_view t = base::text::trim(line);
  if (const auto colon = t.find(": "); colon >= 1 && colon <= 4 && colon != std::string_view::npos &&
                                       std::all_of(t.begin(), t.begin() + colon, is_ascii_digit) &&
                                       is_module_path(base::text::trim(t.substr(colon + 2))))
    return true;
  if (t.starts_with("at ")) {
    const std::string_view rest = base::text::trim(t.substr(3));
    return rest.find(':') != std::string_view::npos && is_source_location(rest);
  }
  return false;
}

bool token_is_structural(std::string_view token) {
  const std::string_view c = word_core(token);
  if (c.empty()) return false;
  if (c.starts_with("\u2039") && c.ends_with("\u203A") && c.size() > 2) return true;
  return is_module_path(c) || is_source_location(c);
}

bool token_is_value_shaped(std::string_view token) {
  if (token_is_structural(token)) return true;
  const std::string_view c = word_core(token);
  if (c.empty()) return true;
  if (base::text::ascii_istarts_with(c, "http://") || base::text::ascii_istarts_with(c, "https://")) return true;
  std::string run;
  auto run_ok = [&] { return run.size() <= 1 || is_unit_word(run); };
  for (std::size_t i = 0; i < c.size();) {
    const std::size_t at = i;
    const UChar32 ch = next_char(c, i);
    if (is_letter(ch)) {
      if (ch < 0x80)
        run.push_back(static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch));
      else
        run.append(c.substr(at, i - at));
    } else {
      if (!run_ok()) return false;
      run.clear();
    }
  }
  return run_ok();
}

}  // namespace support::vocab
