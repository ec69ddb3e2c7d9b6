#include "storage/polish_style.h"

#include <algorithm>

#include "base/logging.h"
#include "base/text.h"

namespace storage::polish_style {

namespace {

bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = base::text::next(s, i);
    if ((c >= 0 && c < 0x20) || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> fit_style_samples(const std::vector<std::string>& samples_oldest_first) {
  std::vector<std::string> kept;
  std::size_t words = 0;
  for (auto it = samples_oldest_first.rbegin(); it != samples_oldest_first.rend(); ++it) {
    if (kept.size() >= kMaxStyleSamples) break;
    const auto body = base::text::trim(*it);
    if (body.empty()) continue;
    const auto n = base::text::word_count(body);
    if (words + n > kMaxStyleSampleWords) break;  // only the newest run of samples is sent
    words += n;
    kept.emplace_back(body);
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

std::vector<std::string> bound_preferences(const std::vector<std::string>& rules) {
  std::vector<std::string> kept;
  std::size_t total = 0;
  for (const auto& rule : rules) {
    if (kept.size() >= kMaxPreferences) break;
    const auto text = base::text::trim(rule);
    const auto chars = base::text::char_count(text);
    if (chars < 1 || chars > kMaxPreferenceChars || has_control(text)) continue;
    if (std::any_of(kept.begin(), kept.end(), [&](const std::string& k) { return base::text::ascii_iequals(k, text); }))
      continue;
    if (total + chars > kMaxPreferenceTotalChars) break;
    total += chars;
    kept.emplace_back(text);
  }
  return kept;
}

StyleProfile StyleProfile::make(const std::vector<std::string>& samples_oldest_first, std::string_view custom_rules) {
  StyleProfile p;
  p.samples = polish_style::fit_style_samples(samples_oldest_first);
  const auto offered =
      static_cast<std::size_t>(std::count_if(samples_oldest_first.begin(), samples_oldest_first.end(),
                                             [](const std::string& s) { return !base::text::trim(s).empty(); }));
  if (p.samples.size() < offered)
    base::logging::warn("polish", "style profile: {} of {} writing samples over budget, oldest dropped",
                        offered - p.samples.size(), offered);
  const auto rules = base::text::trim(custom_rules);
  if (!rules.empty()) {
    if (base::text::word_count(rules) <= kMaxCustomRulesWords)
      p.custom_rules = std::string(rules);
    else
      base::logging::warn("polish", "style profile: custom rules over the word cap, not sent");
  }
  return p;
}

}  // namespace storage::polish_style
