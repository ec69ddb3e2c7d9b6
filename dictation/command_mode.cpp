#include "dictation/command_mode.h"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace dictation::command_mode {
namespace {

struct PhraseRow {
  Command command;
  std::vector<std::string_view> phrases;
};

const std::vector<PhraseRow>& phrase_table() {
  static const std::vector<PhraseRow> table = {
      {Delete{},
       {"delete it", "delete that", "delete this", "remove that", "scratch that", "delete the selection"}},
      {BulletList{},
       {"bullet list", "list it", "make it a list", "make this a list", "make that a list", "make it bullets",
        "turn it into a list", "turn this into a list", "make it a bullet list"}},
      {Uppercase{},
       {"uppercase", "upper case", "all caps", "uppercase that", "make it all caps", "make it uppercase",
        "make it upper case", "make this uppercase", "make that uppercase", "make this upper case",
        "make that upper case"}},
      {Lowercase{},
       {"lowercase", "lower case", "lowercase that", "make it lowercase", "make it lower case",
        "make this lowercase", "make that lowercase", "make this lower case", "make that lower case"}},
      {TitleCase{},
       {"title case", "title case that", "make it a title", "make it title case", "make this title case",
        "make that title case"}},
      {Quote{},
       {"quote that", "wrap in quotes", "put it in quotes", "wrap it in quotes", "put that in quotes",
        "wrap this in quotes", "wrap that in quotes"}},
      {Punctuate{},
       {"punctuate it", "punctuate that", "add punctuation", "add the punctuation", "fix the punctuation",
        "add punctuation to that"}},
      {OneParagraph{},
       {"one paragraph", "join the lines", "make it a paragraph", "make it one paragraph",
        "make this one paragraph", "make that one paragraph"}},
  };
  return table;
}

bool is_ascii_punct(char ch) {
  return (ch >= '!' && ch <= '/') || (ch >= ':' && ch <= '@') || (ch >= '[' && ch <= '`') || (ch >= '{' && ch <= '~');
}

// White space and ASCII punctuation stripped from both ends.
std::string_view strip_edges(std::string_view s) {
  for (;;) {
    std::string_view trimmed = base::text::trim(s);
    while (!trimmed.empty() && is_ascii_punct(trimmed.front())) trimmed.remove_prefix(1);
    while (!trimmed.empty() && is_ascii_punct(trimmed.back())) trimmed.remove_suffix(1);
    if (trimmed.size() == s.size()) return s;
    s = trimmed;
  }
}

std::optional<Replace> parse_replace(std::string_view instruction) {
  static constexpr std::string_view kVerb = "replace ";
  static constexpr std::string_view kWith = " with ";
  std::string_view s = strip_edges(base::text::trim(instruction));
  if (!base::text::ascii_istarts_with(s, kVerb) || s.size() < kVerb.size() + 6) return std::nullopt;
  std::string_view rest = s.substr(kVerb.size());
  std::size_t at = base::text::ascii_lower(rest).rfind(kWith);
  if (at == std::string::npos) return std::nullopt;
  std::string_view from = base::text::trim(rest.substr(0, at));
  std::string_view to = base::text::trim(rest.substr(at + kWith.size()));
  if (from.empty() || to.empty()) return std::nullopt;
  return Replace{std::string(from), std::string(to)};
}

std::string map_case(std::string_view s, bool upper) {
  return upper ? base::text::upper(s) : base::text::lower(s);
}

}  // namespace

std::string normalize(std::string_view instruction) {
  std::string lowered = base::text::lower(instruction);
  std::vector<std::string_view> pieces;
  for (auto token : base::text::words(lowered)) {
    std::size_t start = 0;
    while (start <= token.size()) {
      std::size_t cut = token.find_first_of("!,.:;?", start);
      std::string_view piece = token.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
      if (!piece.empty()) pieces.push_back(piece);
      if (cut == std::string_view::npos) break;
      start = cut + 1;
    }
  }
  return base::text::join(pieces);
}

std::string strip_filler(std::string_view normalized) {
  static constexpr std::array<std::string_view, 7> kFillers = {"hey murmel", "ok murmel", "okay murmel", "murmel",
                                                               "please",     "can you",   "could you"};
  std::string_view s = normalized;
  for (bool stripped = true; stripped;) {
    stripped = false;
    for (auto filler : kFillers) {
      if (s == filler || (s.starts_with(filler) && s.size() > filler.size() && s[filler.size()] == ' ')) {
        s = base::text::trim_start(s.substr(filler.size()));
        stripped = true;
        break;
      }
    }
  }
  while (s.ends_with(" please")) s.remove_suffix(7);
  return std::string(base::text::trim(s));
}

std::optional<Command> parse_command(std::string_view instruction) {
  if (auto replace = parse_replace(instruction)) return *replace;
  std::string phrase = strip_filler(normalize(instruction));
  for (const auto& row : phrase_table())
    for (auto p : row.phrases)
      if (phrase == p) return row.command;
  return std::nullopt;
}

std::string strip_bullet(std::string_view item) {
  std::string_view s = base::text::trim_start(item);
  for (std::string_view marker : {"- ", "* ", "\u2022 ", "\u2013 "}) {
    if (s.starts_with(marker)) return std::string(base::text::trim_start(s.substr(marker.size())));
  }
  std::size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  if (digits > 0) {
    std::string_view rest = s.substr(digits);
    if (rest.starts_with(". ") || rest.starts_with(") ")) return std::string(base::text::trim_start(rest.substr(2)));
  }
  return std::string(s);
}

std::string to_bullet_list(std::string_view selection) {
  std::vector<std::string_view> items;
  for (auto line : base::text::lines(selection))
    if (!base::text::is_blank(line)) items.push_back(base::text::trim(line));
  if (items.size() < 2) {
    items.clear();
    std::size_t start = 0;
    while (start <= selection.size()) {
      std::size_t cut = selection.find_first_of(".;,\n", start);
      std::string_view piece =
          selection.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
      if (!base::text::is_blank(piece)) items.push_back(base::text::trim(piece));
      if (cut == std::string_view::npos) break;
      start = cut + 1;
    }
  }
  if (items.empty()) return std::string(base::text::trim(selection));
  std::string out;
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (k > 0) out += '\n';
    out += "- " + strip_bullet(items[k]);
  }
  return out;
}

std::string to_title_case(std::string_view selection) {
  std::string out;
  bool word_start = true;
  std::size_t i = 0;
  while (i < selection.size()) {
    std::size_t at = i;
    std::int32_t c = base::text::next(selection, i);
    std::string_view ch = selection.substr(at, i - at);
    if (base::text::is_space(c)) {
      out.append(ch);
      word_start = true;
      continue;
    }
    out += c < 0 ? std::string(ch) : map_case(ch, word_start);
    word_start = false;
  }
  return out;
}

std::string wrap_in_quotes(std::string_view selection) {
  std::string_view s = base::text::trim(selection);
  if (s.empty()) return std::string(selection);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return std::string(s);
  return fmt::format("\"{}\"", s);
}

std::string replace_phrase(std::string_view selection, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(selection);
  std::string out;
  std::size_t i = 0;
  while (i < selection.size()) {
    if (base::text::ascii_istarts_with(selection.substr(i), from)) {
      out += to;
      i += from.size();
      continue;
    }
    std::size_t at = i;
    base::text::next(selection, i);
    out.append(selection.substr(at, i - at));
  }
  return out;
}

std::string add_punctuation(std::string_view selection) {
  std::string_view s = base::text::trim(selection);
  if (s.empty()) return std::string(selection);
  std::string out = base::text::capitalize(s);
  if (std::string_view(".!?:;").find(out.back()) == std::string_view::npos) out += '.';
  return out;
}

std::string to_one_paragraph(std::string_view selection) {
  // The non-blank lines joined with single spaces and every run of white space
  // collapsed: that is the selection's words joined with single spaces.
  return base::text::join(base::text::words(selection));
}

std::string apply(const Command& command, std::string_view selection) {
  struct Visitor {
    std::string_view s;
    std::string operator()(const Delete&) const { return {}; }
    std::string operator()(const BulletList&) const { return to_bullet_list(s); }
    std::string operator()(const Uppercase&) const { return base::text::upper(s); }
    std::string operator()(const Lowercase&) const { return base::text::lower(s); }
    std::string operator()(const TitleCase&) const { return to_title_case(s); }
    std::string operator()(const Quote&) const { return wrap_in_quotes(s); }
    std::string operator()(const Replace& r) const { return replace_phrase(s, r.from, r.to); }
    std::string operator()(const Punctuate&) const { return add_punctuation(s); }
    std::string operator()(const OneParagraph&) const { return to_one_paragraph(s); }
  };
  return std::visit(Visitor{selection}, command);
}

std::string label(const Command& command) {
  struct Visitor {
    std::string operator()(const Delete&) const { return "Deleted the selection"; }
    std::string operator()(const BulletList&) const { return "Made it a list"; }
    std::string operator()(const Uppercase&) const { return "Made it uppercase"; }
    std::string operator()(const Lowercase&) const { return "Made it lowercase"; }
    std::string operator()(const TitleCase&) const { return "Made it title case"; }
    std::string operator()(const Quote&) const { return "Wrapped it in quotes"; }
    std::string operator()(const Replace& r) const {
      return fmt::format("Replaced \u201c{}\u201d with \u201c{}\u201d", r.from, r.to);
    }
    std::string operator()(const Punctuate&) const { return "Added punctuation"; }
    std::string operator()(const OneParagraph&) const { return "Made it one paragraph"; }
  };
  return std::visit(Visitor{}, command);
}

}  // namespace dictation::command_mode
