#include "tests/real_speech/word_error_rate.h"

#include <algorithm>
#include <numeric>

namespace testkit::speech_test {

std::string normalise(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '-';
    if (space) {
      pending_space = !out.empty();
      continue;
    }
    if (c < 0x80 && !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) continue;
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : ch);
  }
  return out;
}

std::vector<std::string> words(std::string_view text) {
  const std::string n = normalise(text);
  std::vector<std::string> out;
  for (size_t at = 0; at < n.size();) {
    const size_t end = std::min(n.find(' ', at), n.size());
    out.emplace_back(n, at, end - at);
    at = end + 1;
  }
  return out;
}

size_t word_errors(const std::vector<std::string>& ref, const std::vector<std::string>& hyp) {
  // One row of the edit-distance table at a time.
  std::vector<size_t> prev(hyp.size() + 1), cur(hyp.size() + 1);
  std::iota(prev.begin(), prev.end(), size_t{0});
  for (size_t i = 1; i <= ref.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= hyp.size(); ++j) {
      const size_t sub = prev[j - 1] + (ref[i - 1] == hyp[j - 1] ? 0 : 1);
      cur[j] = std::min({sub, prev[j] + 1, cur[j - 1] + 1});
    }
    std::swap(prev, cur);
  }
  return prev[hyp.size()];
}

void WerTally::add(std::string_view reference, std::string_view hypothesis) {
  const auto ref = words(reference);
  errors += word_errors(ref, words(hypothesis));
  ref_words += ref.size();
}

double WerTally::rate() const {
  return ref_words == 0 ? 0.0 : static_cast<double>(errors) / static_cast<double>(ref_words);
}

}  // namespace testkit::speech_test
