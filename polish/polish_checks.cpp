#include "polish/polish_checks.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "base/logging.h"
#include "base/text.h"

namespace polish {

namespace {
constexpr std::string_view kLog = "polish";

struct SkipLog {
  std::mutex mu;
  std::vector<std::pair<std::string, std::uint64_t>> counts;
  std::optional<std::string> last;
};

SkipLog& skip_log() {
  static SkipLog log;  // POLISH_SKIP_LOG
  return log;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Single words of the filler phrases; shorter ones never reach the four-character cut.
constexpr std::array<std::string_view, 20> kFillerWords = {
    "like", "you", "know", "sort", "of", "kind", "i", "guess", "basically", "literally",
    "let", "me", "rephrase", "sorry", "meant", "scratch", "that", "wait", "no", "mean"};

std::vector<std::string> content_words(std::string_view text) {
  std::vector<std::string> out;
  const auto take = [&](std::string_view tok) {
    if (base::text::char_count(tok) < 4) return;
    auto w = base::text::lower(tok);
    if (std::find(kFillerWords.begin(), kFillerWords.end(), w) != kFillerWords.end()) return;
    out.push_back(std::move(w));
  };
  std::size_t start = 0;
  bool in = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const auto c = base::text::next(text, i);
    const bool part = base::text::is_alnum(c) || c == '\'' || c == 0x2019;
    if (part && !in) start = at;
    if (!part && in) take(text.substr(start, at - start));
    in = part;
  }
  if (in) take(text.substr(start));
  return out;
}

std::vector<std::string_view> digit_runs(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

bool contact_char(std::int32_t c) {
  return base::text::is_alnum(c) ||
         (c >= 0 && c < 0x80 && std::string_view("@:/._-+~%#?=&").find(char(c)) != std::string_view::npos);
}

std::vector<std::string> contact_tokens(std::string_view text) {
  std::vector<std::string> out;
  for (auto word : base::text::words(text)) {
    while (!word.empty()) {
      std::size_t i = 0;
      if (contact_char(base::text::next(word, i))) break;
      word.remove_prefix(i);
    }
    while (!word.empty()) {
      std::size_t end = word.size();
      if (contact_char(base::text::prev(word, end))) break;
      word.remove_suffix(word.size() - end);
    }
    while (!word.empty() && std::string_view(",.!:;?").find(word.back()) != std::string_view::npos)
      word.remove_suffix(1);
    auto token = base::text::lower(word);
    if (token.find('@') != std::string::npos || starts_with(token, "http://") || starts_with(token, "https://") ||
        starts_with(token, "www."))
      out.push_back(std::move(token));
  }
  return out;
}

template <typename T>
bool all_in(const std::vector<T>& found, const std::vector<T>& allowed) {
  return std::all_of(found.begin(), found.end(),
                     [&](const T& x) { return std::find(allowed.begin(), allowed.end(), x) != allowed.end(); });
}

// Rules 1 to 4, shared by both checks; the failing rule's index or none.
std::optional<int> shape_rule(std::string_view source, std::string_view rewrite) {
  if (base::text::is_blank(rewrite)) return 0;
  if (const auto src = compare_len(source); src > 0) {
    const double ratio = double(compare_len(rewrite)) / double(src);
    if (ratio > 2.5) return 1;
    if (ratio < 0.45) return 2;
  }
  if (retention(source, rewrite) < 0.8) return 3;
  return std::nullopt;
}

}  // namespace

std::size_t compare_len(std::string_view text) {
  std::size_t total = 0;
  for (auto line : base::text::lines(text)) {
    line = base::text::trim(line);
    if (starts_with(line, "- ") || starts_with(line, "* ")) {
      line = base::text::trim_start(line.substr(2));
    } else {
      std::size_t d = 0;
      while (d < line.size() && line[d] >= '0' && line[d] <= '9') ++d;
      if (d > 0 && starts_with(line.substr(d), ". ")) line = base::text::trim_start(line.substr(d + 2));
    }
    for (std::size_t i = 0; i < line.size();)
      if (!base::text::is_space(base::text::next(line, i))) ++total;
  }
  return total;
}

double non_ascii_ratio(std::string_view text) {
  std::size_t all = 0, wide = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    base::text::next(text, i);
    ++all;
    if (static_cast<unsigned char>(text[at]) >= 0x80) ++wide;
  }
  return all ? double(wide) / double(all) : 0.0;
}

double retention(std::string_view source, std::string_view rewrite) {
  const auto src = content_words(source);
  if (src.empty()) return 1.0;
  auto pool = content_words(rewrite);
  std::size_t matched = 0;
  for (const auto& w : src) {
    if (auto it = std::find(pool.begin(), pool.end(), w); it != pool.end()) {
      pool.erase(it);
      ++matched;
    }
  }
  return double(matched) / double(src.size());
}

void reject(std::string_view reason) {
  note_polish_skip(reason);
  base::logging::info(kLog, "polish rejected: {}", reason);
}

std::optional<std::string> validate_polish(std::string_view source, std::string_view rewrite) {
  static constexpr std::array<std::string_view, 4> kShape = {"v1_empty", "v2_runaway", "v2_truncated",
                                                             "v3_retention"};
  const auto fail = [](std::string_view reason) -> std::optional<std::string> {
    reject(reason);
    return std::nullopt;
  };
  if (const auto rule = shape_rule(source, rewrite)) return fail(kShape[*rule]);
  if (!all_in(digit_runs(rewrite), digit_runs(source))) return fail("v4_invented_digits");
  if (!all_in(contact_tokens(rewrite), contact_tokens(source))) return fail("v5_invented_contact");
  for (std::string_view marker : {"<|im_start|>", "<|im_end|>", "<think>", "```"})
    if (rewrite.find(marker) != std::string_view::npos) return fail("v6_template_leak");
  const auto opening = base::text::lower(base::text::trim_start(rewrite));
  for (std::string_view p : {"sure,", "here is", "here's the", "i've ", "certainly"})
    if (starts_with(opening, p)) return fail("v6_preamble");
  if (non_ascii_ratio(rewrite) - non_ascii_ratio(source) > 0.25) return fail("v7_script_drift");
  return std::string(base::text::trim(rewrite));
}

std::optional<std::string> validate_aggregate(std::string_view source, std::string_view assembled) {
  static constexpr std::array<std::string_view, 4> kShape = {"aggregate_empty", "aggregate_runaway",
                                                             "aggregate_truncated", "aggregate_retention"};
  if (const auto rule = shape_rule(source, assembled)) {
    reject(kShape[*rule]);
    return std::nullopt;
  }
  return std::string(assembled);
}

void note_polish_skip(std::string_view reason) {
  auto& log = skip_log();
  std::lock_guard lock(log.mu);
  log.last = std::string(reason);
  auto it = std::find_if(log.counts.begin(), log.counts.end(), [&](const auto& e) { return e.first == reason; });
  if (it == log.counts.end())
    log.counts.emplace_back(std::string(reason), 1);
  else
    ++it->second;
}

void log_polish_skip_counts() {
  const auto counts = polish_skip_counts();
  if (counts.empty()) return;
  std::string line;
  for (const auto& [reason, n] : counts) line += fmt::format("{}{}={}", line.empty() ? "" : " ", reason, n);
  base::logging::info(kLog, "polish-skips: {}", line);
}

std::optional<std::string> take_last_polish_skip() {
  auto& log = skip_log();
  std::lock_guard lock(log.mu);
  return std::exchange(log.last, std::nullopt);
}

std::vector<std::pair<std::string, std::uint64_t>> polish_skip_counts() {
  auto& log = skip_log();
  std::lock_guard lock(log.mu);
  return log.counts;
}

}  // namespace polish
