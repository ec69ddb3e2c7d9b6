#include "dictation/self_correct.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace dictation {
namespace {

constexpr std::array<std::string_view, 6> kCues = {"let me rephrase", "sorry i meant", "scratch that",
                                                   "wait no", "no wait", "i mean"};
constexpr std::array<std::string_view, 7> kFillers = {"like", "you know", "sort of", "kind of",
                                                      "i guess", "basically", "literally"};
constexpr std::array<std::string_view, 8> kHesitations = {"um", "uh", "er", "umm", "uhh", "uhm", "erm", "hmm"};

bool one_of(std::string_view ch, std::string_view set) { return ch.size() == 1 && set.find(ch[0]) != set.npos; }

bool ends_with_any(std::string_view s, std::string_view set) { return !s.empty() && set.find(s.back()) != set.npos; }

// Where `phrase` stands as whole words at or after byte `from`: ASCII letters match in
// either case; no ASCII letter or digit right before it, and no letter or digit of any
// script right after it.
std::optional<std::size_t> find_words(std::string_view text, std::string_view phrase, std::size_t from = 0) {
  const char first = phrase.empty() ? 0 : phrase.front();  // the phrases are lower-case ASCII
  for (std::size_t pos = from; pos + phrase.size() <= text.size(); ++pos) {
    if ((text[pos] | 0x20) != first) continue;
    if (!base::text::ascii_iequals(text.substr(pos, phrase.size()), phrase)) continue;
    if (pos > 0 && base::text::is_ascii_alnum(static_cast<unsigned char>(text[pos - 1]))) continue;
    std::size_t after = pos + phrase.size();
    if (after < text.size() && base::text::is_alnum(base::text::next(text, after))) continue;
    return pos;
  }
  return std::nullopt;
}

bool is_dated_or_number(TokenCategory c) { return c != TokenCategory::Other; }

// One correction cue applied at its first whole-word occurrence; nullopt leaves the
// text as it was.
std::optional<std::string> apply_cue(std::string_view text, std::string_view cue) {
  auto at = find_words(text, cue);
  if (!at) return std::nullopt;
  std::string_view before = text.substr(0, *at);
  std::string_view after = text.substr(*at + cue.size());

  std::size_t i = 0;
  while (i < after.size()) {
    std::size_t start = i;
    std::int32_t c = base::text::next(after, i);
    if (!base::text::is_space(c) && !one_of(after.substr(start, i - start), "!,.:;?")) {
      i = start;
      break;
    }
  }
  std::string_view correction = base::text::trim(after.substr(i));
  if (correction.empty()) return std::nullopt;

  // The cue has to close a clause: "…, scratch that, …".
  before = base::text::trim_end(before);
  if (!ends_with_any(before, ",.;")) return std::nullopt;
  std::string_view abandoned = base::text::trim_end_marks(before, ",.;");

  auto fix = base::text::words(correction);
  if (fix.size() == 1 && is_dated_or_number(token_category(fix[0]))) {
    auto category = token_category(fix[0]);
    auto words = base::text::words(abandoned);
    for (std::size_t k = words.size(); k-- > 0;) {
      if (token_category(words[k]) != category) continue;
      words[k] = fix[0];
      std::string replaced = base::text::join(words);
      if (!base::text::is_blank(replaced)) return replaced;
      break;
    }
  }

  // Drop the clause that was talked over, keep what came before its mark.
  std::size_t mark = abandoned.find_last_of(",.;\n\r");
  std::string out;
  if (mark == std::string_view::npos || base::text::is_blank(abandoned.substr(0, mark + 1))) {
    out = std::string(correction);
  } else {
    out = std::string(base::text::trim(abandoned.substr(0, mark + 1))) + " " + std::string(correction);
  }
  if (base::text::is_blank(out)) return std::nullopt;
  return out;
}

std::string collapse_actually(std::string_view text) {
  auto words = base::text::words(text);
  for (std::size_t k = 0; k + 2 < words.size(); ++k) {
    auto category = token_category(words[k]);
    if (token_core(words[k + 1]) != "actually" || !is_dated_or_number(category)) continue;
    if (token_category(words[k + 2]) != category) continue;
    words.erase(words.begin() + static_cast<std::ptrdiff_t>(k), words.begin() + static_cast<std::ptrdiff_t>(k + 2));
    return base::text::join(words);
  }
  return std::string(text);
}

// For every byte position, whether the text before it has opened a quotation: a
// straight double quote toggles, curly ones open and close.
std::vector<bool> quotation_map(std::string_view text) {
  std::vector<bool> inside(text.size() + 1, false);
  bool state = false;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t at = i;
    std::int32_t c = base::text::next(text, i);
    if (c == '"') state = !state;
    if (c == 0x201C) state = true;
    if (c == 0x201D) state = false;
    for (std::size_t k = at + 1; k <= i; ++k) inside[k] = state;
  }
  return inside;
}

struct FillerRemoval {
  std::string text;
  // The removal changed nothing before this many bytes of the text.
  std::size_t unchanged_prefix = 0;
};

// Removes the first removable occurrence of `filler` at or after byte `from`.
std::optional<FillerRemoval> remove_filler(std::string_view text, std::string_view filler, std::size_t from,
                                           const std::vector<bool>& quoted) {
  for (auto at = find_words(text, filler, from); at; at = find_words(text, filler, *at + 1)) {
    if (quoted[*at]) continue;
    std::string_view right = base::text::trim_start(text.substr(*at + filler.size()));
    if (right.empty() || right.front() != ',') continue;
    std::string_view left = base::text::trim_end(text.substr(0, *at));
    if (!left.empty() && !ends_with_any(left, ",.!?")) continue;

    right = base::text::trim_start(right.substr(1));
    std::string rest(right);
    if (base::text::is_upper(base::text::first(text.substr(*at))) && (left.empty() || ends_with_any(left, ".!?")))
      rest = base::text::capitalize(rest);
    if (left.empty()) return FillerRemoval{std::move(rest), 0};
    if (rest.empty()) return FillerRemoval{std::string(left), left.size()};
    return FillerRemoval{std::string(left) + " " + rest, left.size()};
  }
  return std::nullopt;
}

// Removes fillers one at a time, always the first removable occurrence of the first
// filler in list order that has one, until none is left. Whether an occurrence can be
// removed depends only on the text around it up to the next mark, so an occurrence
// well before a removal keeps its verdict, and each filler's search resumes close to
// where the text last changed instead of at its start.
std::string remove_fillers(std::string text) {
  constexpr std::size_t kMargin = 16;  // longer than any filler, and its comma
  std::array<std::size_t, kFillers.size()> resume{};
  for (bool removed = true; removed;) {
    removed = false;
    const std::vector<bool> quoted = quotation_map(text);
    for (std::size_t k = 0; k < kFillers.size(); ++k) {
      auto removal = remove_filler(text, kFillers[k], resume[k], quoted);
      if (!removal) {
        resume[k] = text.size();
        continue;
      }
      text = std::move(removal->text);
      std::size_t safe = removal->unchanged_prefix > kMargin ? removal->unchanged_prefix - kMargin : 0;
      for (auto& r : resume) r = std::min(r, safe);
      removed = true;
      break;
    }
  }
  return text;
}

bool is_hesitation(std::string_view token) {
  std::string core = token_core(token);
  for (auto h : kHesitations)
    if (core == h) return true;
  return false;
}

}  // namespace

std::string token_core(std::string_view token) {
  std::size_t begin = 0, end = token.size();
  std::size_t i = 0;
  bool seen = false;
  while (i < token.size()) {
    std::size_t at = i;
    if (base::text::is_alnum(base::text::next(token, i))) {
      if (!seen) begin = at;
      seen = true;
      end = i;
    }
  }
  if (!seen) return {};
  return base::text::lower(token.substr(begin, end - begin));
}

TokenCategory token_category(std::string_view token) {
  static constexpr std::array<std::string_view, 7> kWeekdays = {"monday", "tuesday", "wednesday", "thursday",
                                                                "friday", "saturday", "sunday"};
  static constexpr std::array<std::string_view, 10> kMonths = {"january", "february", "april", "june",
                                                               "july", "august", "september", "october",
                                                               "november", "december"};
  std::string core = token_core(token);
  for (auto w : kWeekdays)
    if (core == w) return TokenCategory::Weekday;
  for (auto m : kMonths)
    if (core == m) return TokenCategory::Month;
  // A number is digits and nothing else once the punctuation around it is gone; the
  // core of such a token is those digits.
  bool digits = !core.empty();
  for (char ch : core) digits = digits && ch >= '0' && ch <= '9';
  return digits ? TokenCategory::Number : TokenCategory::Other;
}

std::string clean_backtrack(std::string_view input) {
  std::string_view trimmed = base::text::trim(input);
  if (trimmed.empty()) return {};
  std::string text(trimmed);

  for (auto cue : kCues)
    if (auto next = apply_cue(text, cue)) text = std::move(*next);

  text = collapse_actually(text);

  text = remove_fillers(std::move(text));

  std::vector<std::string_view> kept;
  for (auto token : base::text::words(text))
    if (!is_hesitation(token)) kept.push_back(token);
  std::string out(base::text::trim(base::text::join(kept)));
  if (base::text::is_blank(out)) return std::string(trimmed);
  return out;
}

}  // namespace dictation
