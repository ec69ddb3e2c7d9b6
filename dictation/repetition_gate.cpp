#include "dictation/repetition_gate.h"

#include <set>
#include <string>

#include "base/text.h"

namespace dictation {
namespace {

// Fewer words than this before the loop leave nothing worth keeping.
constexpr std::size_t kMinKeptWords = 12;
constexpr std::size_t kWindow = 150;
constexpr std::size_t kWindowStep = 50;
constexpr double kMinUniqueRatio = 0.3;

bool is_ascii_punct(char ch) {
  return ch >= '!' && ch <= '~' && !base::text::is_ascii_alnum(static_cast<unsigned char>(ch));
}

std::string normalised(std::string_view word) {
  while (!word.empty() && is_ascii_punct(word.front())) word.remove_prefix(1);
  while (!word.empty() && is_ascii_punct(word.back())) word.remove_suffix(1);
  return base::text::lower(word);
}

std::optional<std::size_t> run_loop_start(const std::vector<std::string_view>& words) {
  const bool long_text = words.size() >= 60;
  const std::size_t raw_limit = long_text ? 8 : 4;
  const std::size_t norm_limit = long_text ? 12 : 8;
  std::size_t raw_start = 0, raw_len = 0, norm_start = 0, norm_len = 0;
  std::string prev_norm;
  for (std::size_t k = 0; k < words.size(); ++k) {
    std::string norm = normalised(words[k]);
    if (norm.empty()) {
      // A bare punctuation word ends both runs; the next word starts afresh.
      raw_len = norm_len = 0;
      prev_norm.clear();
      continue;
    }
    if (norm_len > 0 && norm == prev_norm) {
      ++norm_len;
    } else {
      norm_start = k;
      norm_len = 1;
    }
    if (raw_len > 0 && words[k] == words[k - 1]) {
      ++raw_len;
    } else {
      raw_start = k;
      raw_len = 1;
    }
    prev_norm = std::move(norm);
    if (norm_len >= norm_limit) return norm_start;
    if (raw_len >= raw_limit) return raw_start;
  }
  return std::nullopt;
}

// nullopt: the ratio test does not fire; a value: the loop's first word (0 rejects).
std::optional<std::size_t> ratio_loop_start(const std::vector<std::string_view>& words) {
  if (words.size() < kWindow) {
    if (words.size() > 5 && unique_ratio(words) < kMinUniqueRatio) return 0;
    return std::nullopt;
  }
  for (std::size_t start = 0; start + kWindow <= words.size(); start += kWindowStep) {
    std::vector<std::string_view> window(words.begin() + static_cast<std::ptrdiff_t>(start),
                                         words.begin() + static_cast<std::ptrdiff_t>(start + kWindow));
    if (unique_ratio(window) < kMinUniqueRatio) return start;
  }
  return std::nullopt;
}

// "la-la-la-la", "----": four equal short parts in a row, split at "-" and "_".
bool is_hyphen_chain(std::string_view word) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t k = 0; k <= word.size(); ++k) {
    if (k == word.size() || word[k] == '-' || word[k] == '_') {
      parts.push_back(word.substr(start, k - start));
      start = k + 1;
    }
  }
  for (std::size_t k = 0; k + 4 <= parts.size(); ++k) {
    if (parts[k] == parts[k + 1] && parts[k] == parts[k + 2] && parts[k] == parts[k + 3] &&
        base::text::char_count(parts[k]) <= 10)
      return true;
  }
  return false;
}

}  // namespace

double unique_ratio(const std::vector<std::string_view>& words) {
  if (words.empty()) return 0.0;
  std::set<std::string_view> distinct(words.begin(), words.end());
  return static_cast<double>(distinct.size()) / static_cast<double>(words.size());
}

LoopVerdict degenerate_cutoff(std::string_view text) {
  auto words = base::text::words(text);
  if (words.empty()) return {};
  std::optional<std::size_t> start = run_loop_start(words);
  if (!start) start = ratio_loop_start(words);
  if (!start) {
    for (std::size_t k = 0; k < words.size() && !start; ++k)
      if (is_hyphen_chain(words[k])) start = k;
  }
  if (!start) return {};
  if (*start < kMinKeptWords) return {true, std::nullopt};
  return {true, static_cast<std::size_t>(words[*start].data() - text.data())};
}

}  // namespace dictation
