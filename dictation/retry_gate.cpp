#include "dictation/retry_gate.h"

#include <algorithm>
#include <set>
#include <vector>

#include "base/logging.h"
#include "base/text.h"
#include "dictation/repetition_gate.h"

namespace dictation::take {
namespace {
constexpr std::string_view kTarget = "murmel::dictation::retry_gate";

constexpr std::size_t kMinRun = 4;
constexpr std::size_t kMaxRun = 12;
constexpr std::size_t kMaxFollowingRun = 3;
constexpr std::size_t kMinDistinctAfter = 20;
constexpr std::size_t kMinWordsKept = 12;

bool ascii_punct(char c) {
  return c >= '!' && c <= '~' && !base::text::is_ascii_alnum(static_cast<unsigned char>(c));
}

std::string run_normalised(std::string_view word) {
  while (!word.empty() && ascii_punct(word.front())) word.remove_prefix(1);
  while (!word.empty() && ascii_punct(word.back())) word.remove_suffix(1);
  return base::text::lower(word);
}

bool kept_in_prefix(std::int32_t c) {
  return c == '\'' || (c >= 0 && base::text::is_alnum(c));
}

std::vector<std::string> prefix_words(std::string_view text) {
  std::vector<std::string> out;
  for (auto word : base::text::words(text)) {
    std::size_t b = 0;
    while (b < word.size()) {
      std::size_t at = b;
      if (kept_in_prefix(base::text::next(word, at))) break;
      b = at;
    }
    std::size_t e = word.size();
    while (e > b) {
      std::size_t at = e;
      if (kept_in_prefix(base::text::prev(word, at))) break;
      e = at;
    }
    if (e > b) out.push_back(base::text::lower(word.substr(b, e - b)));
  }
  return out;
}

// The words of the text with each short loop that is followed by at least twenty
// distinct words collapsed to its first word.
std::string collapse_short_loops(const std::vector<std::string_view>& w) {
  std::vector<std::string_view> out;
  const std::size_t n = w.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t r = run_len(std::span(w).subspan(i));
    const std::size_t next = i + std::max<std::size_t>(r, 1);
    bool collapse = false;
    if (r >= kMinRun && r <= kMaxRun && next < n) {
      std::set<std::string> distinct;
      std::size_t j = next;
      while (j < n) {
        const std::size_t rr = run_len(std::span(w).subspan(j));
        if (rr > kMaxFollowingRun) break;
        const std::size_t end = j + std::max<std::size_t>(rr, 1);
        for (std::size_t k = j; k < end; ++k)
          if (auto norm = run_normalised(w[k]); !norm.empty()) distinct.insert(std::move(norm));
        j = end;
      }
      collapse = distinct.size() >= kMinDistinctAfter;
    }
    if (collapse) {
      out.push_back(w[i]);
    } else {
      out.insert(out.end(), w.begin() + static_cast<std::ptrdiff_t>(i), w.begin() + static_cast<std::ptrdiff_t>(next));
    }
    i = next;
  }
  return base::text::join(out, " ");
}

std::optional<std::string> gated(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto g = gated_words(*text);
  if (g.empty()) return std::nullopt;
  return g;
}

}  // namespace

std::size_t run_len(std::span<const std::string_view> words) {
  if (words.empty()) return 0;
  const std::string first = run_normalised(words[0]);
  if (first.empty()) return 1;
  std::size_t n = 1;
  while (n < words.size() && run_normalised(words[n]) == first) ++n;
  return n;
}

GateVerdict retry_gate(std::string& text) {
  if (!dictation::degenerate_cutoff(text).degenerate) return {};
  const auto words = base::text::words(text);
  std::string joined = collapse_short_loops(words);
  const std::size_t input_chars = base::text::char_count(text);
  const auto verdict = dictation::degenerate_cutoff(joined);
  if (!verdict.degenerate) {
    base::logging::info(kTarget, "retry hallucination gate: collapsed a short loop (kept {} of {} chars)",
                        base::text::char_count(joined), input_chars);
    text = std::move(joined);
    return {false, true};
  }
  const std::size_t cut = verdict.cut.value_or(0);
  if (base::text::words(std::string_view(joined).substr(0, cut)).size() < kMinWordsKept) {
    base::logging::info(kTarget, "retry hallucination gate: rejected degenerate output ({} chars)", input_chars);
    return {true, false};
  }
  joined.resize(cut);
  const std::size_t kept = base::text::char_count(joined);
  base::logging::info(kTarget, "retry hallucination gate: truncated degenerate tail (kept {} chars, dropped {} chars)",
                      kept, input_chars > kept ? input_chars - kept : 0);
  text = std::move(joined);
  return {false, true};
}

std::string gated_words(std::string_view text) {
  std::string t(base::text::trim(text));
  if (retry_gate(t).rejected) return {};
  return std::string(base::text::trim(t));
}

bool extends(std::string_view a, std::string_view b) {
  const auto wa = prefix_words(a);
  const auto wb = prefix_words(b);
  return wb.size() < wa.size() && std::equal(wb.begin(), wb.end(), wa.begin());
}

std::optional<std::string> saved_words(const storage::db::FailedDictation& row) {
  auto a = gated(row.attempt_text);
  auto p = gated(row.partial_text);
  if (!p) return a;
  if (!a) return p;
  if (extends(*p, *a)) return p;
  if (!extends(*a, *p) && base::text::words(*a).size() < base::text::words(*p).size()) return p;
  return a;
}

}  // namespace dictation::take
