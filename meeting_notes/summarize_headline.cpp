#include "meeting_notes/summarize_headline.h"

#include <algorithm>

#include "base/logging.h"
#include "base/text.h"
#include "meeting_notes/summarize_checks.h"
#include "meeting_notes/summarize_heuristics.h"
#include "meeting_notes/summarize_map.h"

namespace meeting_notes::summarize {

namespace {

using sv = std::string_view;

constexpr sv kHeadlineGrammar =
    R"GBNF(root ::= "{" ws "\"title\":" ws str "," ws "\"key_points\":" ws "[" ws str ws "," ws str ws "," ws str (ws "," ws str)? (ws "," ws str)? (ws "," ws str)? ws "]" ws "," ws "\"summary\":" ws str ws "}"
str ::= "\"" [^"\\\n]+ "\""
ws ::= [ \t\n]*)GBNF";

constexpr std::uint32_t kHeadlineMaxOut = 448;
constexpr std::uint64_t kHeadlineDeadlineMs = 90000;
constexpr std::uint64_t kSourceBudget = 1400;

constexpr sv kNumberWords[] = {"one",    "two",     "three",    "four",    "five",    "six",    "seven",
                               "eight",  "nine",    "ten",      "eleven",  "twelve",  "twenty", "thirty",
                               "forty",  "fifty",   "sixty",    "seventy", "eighty",  "ninety", "hundred",
                               "thousand", "million", "billion", "percent", "dollars", "dollar"};
static_assert(std::size(kNumberWords) == 27);
constexpr sv kTimeWords[] = {"monday",   "tuesday",   "wednesday", "thursday", "friday",  "saturday", "sunday",
                             "january",  "february",  "march",     "april",    "june",    "july",     "august",
                             "september", "october",  "november",  "december", "today",   "tomorrow", "tonight",
                             "week",     "month",     "quarter",   "year"};
static_assert(std::size(kTimeWords) == 25);

template <std::size_t N>
std::size_t occurrences(const std::vector<std::string>& words, const sv (&table)[N]) {
  return static_cast<std::size_t>(std::count_if(words.begin(), words.end(), [&](const std::string& w) {
    return std::find(std::begin(table), std::end(table), w) != std::end(table);
  }));
}

// Runs of letters, digits and "$", lower-cased.
std::vector<std::string> money_words(sv text) {
  std::vector<std::string> out;
  std::size_t start = sv::npos;
  const auto cps = code_points(text);
  for (std::size_t i = 0; i <= cps.size(); ++i) {
    const bool keep = i < cps.size() && (base::text::is_alnum(cps[i].c) || cps[i].c == '$');
    if (keep && start == sv::npos) start = cps[i].at;
    if (!keep && start != sv::npos) {
      const auto end = i < cps.size() ? cps[i].at : text.size();
      out.push_back(base::text::lower(text.substr(start, end - start)));
      start = sv::npos;
    }
  }
  return out;
}

std::size_t digit_groups(sv text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] >= '0' && text[i] <= '9' && (i == 0 || text[i - 1] < '0' || text[i - 1] > '9')) ++n;
  return n;
}

// Whether `name` stands in `text` as a whole word (bounded by what is not a letter or digit).
bool has_whole_word(sv text, sv name) {
  if (name.empty()) return false;
  for (auto at = text.find(name); at != sv::npos; at = text.find(name, at + 1)) {
    std::size_t start = at, end = at + name.size();
    const bool left = at == 0 || !base::text::is_alnum(base::text::prev(text, start));
    const bool right = end == text.size() || !base::text::is_alnum(base::text::next(text, end));
    if (left && right) return true;
  }
  return false;
}

std::size_t score(sv sentence, const std::vector<std::string>& names) {
  const auto words = money_words(sentence);
  const auto n = std::min<std::size_t>(occurrences(words, kNumberWords), 2);
  const auto d = digit_groups(sentence);
  const auto p = std::min<std::size_t>(
      std::count_if(names.begin(), names.end(), [&](const std::string& name) { return has_whole_word(sentence, name); }),
      2);
  const auto t = std::min<std::size_t>(occurrences(words, kTimeWords), 2);
  return 3 * (n + d) + 2 * (p + t) + (plain_words(sentence).size() > 4 ? 1 : 0);
}

std::string join_first_words(sv text, std::size_t limit) {
  std::string out;
  const auto words = base::text::words(text);
  for (std::size_t i = 0; i < words.size() && i < limit; ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  return out;
}

}  // namespace

std::string_view headline_grammar() { return kHeadlineGrammar; }

Headline headline_pass(SummaryClient& client, const std::vector<TranscriptLine>& lines,
                       const std::vector<std::string>& names, const std::vector<std::string>& narratives) {
  if (lines.empty()) return {};
  const auto transcript = transcript_text(lines);
  Headline headline;
  if (!client.cancelled()) {
    const auto source = headline_source(lines, narratives, client);
    const auto request = polish::polish_protocol::PolishRequest::summarize(
        next_id(), "headline", kHeadlineMaxOut, kHeadlineDeadlineMs, source, std::string(kHeadlineGrammar));
    auto out = client.generate(request);
    if (!out) {
      base::logging::warn(kTarget, "summary: headline pass failed ({}) — key points come from the transcript",
                          error_name(out.error()));
    } else if (auto parsed = parse_headline(out->text, transcript)) {
      headline = std::move(*parsed);
    }
  }
  headline.key_points = backfill_key_points(headline.key_points, lines, names, transcript);
  return headline;
}

std::string headline_source(const std::vector<TranscriptLine>& lines, const std::vector<std::string>& narratives,
                            polish::polish_protocol::TokenCounter& counter) {
  std::string plain;
  for (const auto& line : lines) {
    if (!plain.empty()) plain += '\n';
    if (line.speaker) {
      plain += *line.speaker;
      plain += ": ";
    }
    plain += base::text::one_line(line.text);
  }
  if (const auto n = counter.count_tokens(plain); n && *n <= kSourceBudget) return plain;
  std::string joined;
  for (const auto& narrative : narratives) {
    if (base::text::trim(narrative).empty()) continue;
    if (!joined.empty()) joined += "\n\n";
    joined += narrative;
  }
  return clamp_words(base::text::trim(joined).empty() ? plain : joined, 750);
}

std::optional<Headline> parse_headline(std::string_view output, std::string_view transcript) {
  const auto text = strip_fences(output);
  const auto open = text.find('{');
  if (open == std::string::npos) return std::nullopt;
  const auto close = text.rfind('}');
  if (close == std::string::npos || close < open) return std::nullopt;
  const auto j = parse_json_strict(sv(text).substr(open, close + 1 - open));
  if (!j || !j->is_object()) return std::nullopt;
  const auto title = j->find("title");
  const auto points = j->find("key_points");
  const auto summary = j->find("summary");
  if (title == j->end() || points == j->end() || summary == j->end() || !title->is_string() || !points->is_array() ||
      !summary->is_string())
    return std::nullopt;
  if (!std::all_of(points->begin(), points->end(), [](const nlohmann::json& p) { return p.is_string(); }))
    return std::nullopt;

  Headline h;
  sv t = base::text::trim(title->get_ref<const std::string&>());
  while (t.starts_with('"')) t.remove_prefix(1);
  while (t.ends_with('"')) t.remove_suffix(1);
  while (t.ends_with('.')) t.remove_suffix(1);
  const auto accepted_title = validate_title(transcript, t);

  std::vector<std::string> kept;
  for (const auto& p : *points) {
    const auto point = strip_section_label(p.get_ref<const std::string&>());
    if (!status_supported(transcript, point)) continue;
    if (auto accepted = validate_item(transcript, point)) kept.push_back(std::move(*accepted));
  }
  h.key_points = dedupe_key_points(kept);
  if (h.key_points.size() > 6) h.key_points.resize(6);

  const auto& s = summary->get_ref<const std::string&>();
  if (!base::text::trim(s).empty()) h.summary = validate_narrative(transcript, s).value_or(std::string());

  if (!accepted_title && h.key_points.empty() && h.summary.empty()) return std::nullopt;
  h.title = accepted_title.value_or(std::string());
  return h;
}

std::optional<std::string> validate_title(std::string_view transcript, std::string_view title) {
  const auto t = base::text::trim(title);
  auto reject = [](sv reason) -> std::optional<std::string> {
    record_rejection(reason);
    return std::nullopt;
  };
  if (t.empty()) return reject("v1_empty");
  if (base::text::words(t).size() > 10) return reject("v2_runaway");
  if (grounded(transcript, t) < 0.5) return reject("v3_ungrounded");
  if (!content_gates(transcript, t)) return std::nullopt;
  return std::string(t);
}

std::string strip_section_label(std::string_view text) {
  auto t = base::text::trim(text);
  for (sv label : {"Decisions:", "Action items:", "Key points:", "Summary:"}) {
    if (t.starts_with(label)) {
      t.remove_prefix(label.size());
      return std::string(base::text::trim(t));
    }
  }
  return std::string(t);
}

std::vector<std::string> dedupe_key_points(const std::vector<std::string>& points) {
  std::vector<std::string> kept;
  for (const auto& p : points) {
    auto point = strip_section_label(p);
    if (base::text::words(point).empty()) continue;
    if (std::any_of(kept.begin(), kept.end(), [&](const std::string& k) { return point_overlap(k, point) >= 0.6; }))
      continue;
    kept.push_back(std::move(point));
  }
  return kept;
}

std::vector<std::string> backfill_key_points(const std::vector<std::string>& points,
                                             const std::vector<TranscriptLine>& lines,
                                             const std::vector<std::string>& names, std::string_view transcript) {
  auto kept = dedupe_key_points(points);
  if (kept.size() >= 3) return kept;
  struct Candidate {
    std::string text;
    std::size_t score;
  };
  std::vector<Candidate> candidates;
  for (const auto& line : lines) {
    for (const auto& sentence : split_sentences(line.text)) {
      if (base::text::words(sentence).size() < 3) continue;
      const std::string t(base::text::trim(sentence));
      if (sv(t).ends_with('?') || is_strong_question(base::text::lower(t)) || plain_words(t).size() < 3) continue;
      candidates.push_back({t, score(t, names)});
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  for (const auto& c : candidates) {
    if (kept.size() >= 3) break;
    auto accepted = validate_item(transcript, c.text);
    if (!accepted) continue;
    if (std::any_of(kept.begin(), kept.end(), [&](const std::string& k) { return point_overlap(k, *accepted) >= 0.6; }))
      continue;
    kept.push_back(std::move(*accepted));
  }
  return kept;
}

std::string fallback_title(std::string_view summary) {
  for (const auto& sentence : split_sentences(summary)) {
    if (base::text::words(sentence).size() < 3) continue;
    sv s = sentence;
    while (!s.empty() && (s.back() == '.' || s.back() == '!' || s.back() == '?')) s.remove_suffix(1);
    return join_first_words(s, 8);
  }
  return "Meeting notes";
}

}  // namespace meeting_notes::summarize
