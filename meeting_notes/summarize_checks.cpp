#include "meeting_notes/summarize_checks.h"

#include <algorithm>
#include <set>

#include "base/logging.h"
#include "base/text.h"
#include "meeting_notes/summarize_heuristics.h"

namespace meeting_notes::summarize {

namespace {

using sv = std::string_view;

std::vector<sv> digit_runs(sv text) {
  std::vector<sv> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] >= '0' && text[i] <= '9') {
      std::size_t j = i;
      while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
      out.push_back(text.substr(i, j - i));
      i = j;
    } else {
      ++i;
    }
  }
  return out;
}

bool contact_char(std::int32_t c) {
  if (base::text::is_alnum(c)) return true;
  return c >= 0 && c < 0x80 && sv("@:./_-+~=?&#%").find(static_cast<char>(c)) != sv::npos;
}

std::vector<std::string> contact_tokens(sv text) {
  std::vector<std::string> out;
  for (auto word : base::text::words(text)) {
    auto t = strip_ends(word, contact_char);
    while (!t.empty() && sv(",.!?:;").find(t.back()) != sv::npos) t.remove_suffix(1);
    auto low = base::text::lower(t);
    if (low.find('@') != std::string::npos || low.starts_with("http://") || low.starts_with("https://") ||
        low.starts_with("www."))
      out.push_back(std::move(low));
  }
  return out;
}

double non_ascii_share(sv text) {
  const auto cps = code_points(text);
  if (cps.empty()) return 0;
  const auto wide = std::count_if(cps.begin(), cps.end(), [](const CodePoint& cp) { return cp.c < 0 || cp.c > 0x7F; });
  return static_cast<double>(wide) / static_cast<double>(cps.size());
}

std::set<std::string, std::less<>> as_set(std::vector<std::string> words) {
  return {std::make_move_iterator(words.begin()), std::make_move_iterator(words.end())};
}

bool rejected(sv reason) {
  record_rejection(reason);
  return false;
}

bool any_of_phrases(sv text, std::initializer_list<sv> phrases) {
  return std::any_of(phrases.begin(), phrases.end(), [&](sv p) { return text.find(p) != sv::npos; });
}

sv strip_word(sv word) {
  return strip_ends(word, [](std::int32_t c) { return base::text::is_alnum(c) || c == 0x27 || c == 0x2019; });
}

bool decision_wording(sv low) {
  if (any_of_phrases(low, {"decided", "decision", "we agreed", "agreed that", "agreed the", "settled", "will remain",
                           "will stay", "stays at", "remains at", "stay at", "remain at", "going with", "go with",
                           "approved", "signed off", "is final"}))
    return true;
  constexpr sv kWillBe = " will be ";
  const auto at = low.find(kWillBe);
  if (at == sv::npos) return false;
  sv after = low.substr(at + kWillBe.size());
  if (const auto next = after.find(kWillBe); next != sv::npos) after = after.substr(0, next);
  const auto words = base::text::words(after);
  if (words.empty()) return false;
  const auto w = strip_non_alnum(words.front());
  return w.size() >= 2 && w.ends_with("ed");
}

bool courtesy_only(sv text) {
  std::string t;
  const auto cps = code_points(text);
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const auto c = cps[i].c;
    if (c == 0x2013 || c == 0x2014) {
      t += ',';
    } else {
      t += text.substr(cps[i].at, cps[i].len);
    }
  }
  for (std::size_t at; (at = t.find(" - ")) != std::string::npos;) t.replace(at, 3, ",");
  bool any_courtesy = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= t.size(); ++i) {
    if (i < t.size() && sv(",;:.!?").find(t[i]) == sv::npos) continue;
    const auto words = base::text::words(sv(t).substr(start, i - start));
    start = i + 1;
    std::vector<std::string> lowered;
    for (auto w : words) lowered.push_back(base::text::lower(w));
    const auto verdict = pleasantry_clause(words, lowered);
    if (verdict == Courtesy::substantive) return false;
    any_courtesy = any_courtesy || verdict == Courtesy::courtesy;
  }
  return any_courtesy;
}

bool question_wording(sv low) {
  for (sv p : {"whether ", "should we ", "do we ", "can we ", "are we ", "does anyone ", "is it ", "how do we ",
               "what if "})
    if (low.starts_with(p)) return true;
  return any_of_phrases(low, {" is whether ", " was whether ", " asked whether ", " asked if "});
}

bool names_contain(const std::vector<std::string>& names, sv word) {
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& n) { return base::text::ascii_iequals(n, word); });
}

// The kind an overlooked line implies, if any.
std::optional<ItemKind> overlooked_kind(sv t, sv low, const std::vector<std::string>& names) {
  if (!open_about_decision(low) && any_of_phrases(low, {"decided", "we agreed", "agreed that", "agreed the"}))
    return ItemKind::decision;
  if (is_strong_question(low)) return ItemKind::question;
  const auto cps = code_points(t);
  std::size_t ws = 0;
  while (ws < cps.size() && !base::text::is_space(cps[ws].c)) ++ws;
  if (ws == cps.size()) return std::nullopt;
  const auto first = strip_word(t.substr(0, cps[ws].at));
  const auto first_low = base::text::lower(first);
  if (first_low == "i" || first_low == "we" || first_low == "i'll" || first_low == "we'll") return std::nullopt;
  auto known_name = [&](sv w) { return is_name_word(w) && names_contain(names, w); };
  for (sv suffix : {sv("'ll"), sv("\u2019ll")}) {
    if (first.size() > suffix.size() && first.ends_with(suffix) &&
        known_name(first.substr(0, first.size() - suffix.size())))
      return ItemKind::action;
  }
  if (!known_name(first)) return std::nullopt;
  const auto rest = base::text::lower(base::text::trim(t.substr(cps[ws].at)));
  for (sv p : {"will ", "is going to ", "agreed to ", "offered to ", "promised to ", "needs to ", "has to ", "should ",
               "to "})
    if (sv(rest).starts_with(p)) return ItemKind::action;
  return std::nullopt;
}

}  // namespace

std::size_t overlap(const std::vector<std::string>& words, std::string_view text) {
  const auto set = as_set(content_words(text));
  return static_cast<std::size_t>(
      std::count_if(words.begin(), words.end(), [&](const std::string& w) { return set.contains(w); }));
}

double point_overlap(std::string_view a, std::string_view b) {
  const auto sa = as_set(content_words(a));
  const auto sb = as_set(content_words(b));
  if (sa.empty() || sb.empty()) return sa.empty() && sb.empty() ? 1.0 : 0.0;
  const auto shared = std::count_if(sa.begin(), sa.end(), [&](const std::string& w) { return sb.contains(w); });
  return static_cast<double>(shared) / static_cast<double>(std::min(sa.size(), sb.size()));
}

double grounded(std::string_view source, std::string_view text) {
  const auto t = as_set(anchor_words(text));
  if (t.empty()) return 1.0;
  const auto s = as_set(anchor_words(source));
  const auto found = std::count_if(t.begin(), t.end(), [&](const std::string& w) { return s.contains(w); });
  return static_cast<double>(found) / static_cast<double>(t.size());
}

bool same_item(std::string_view a, std::string_view b) { return plain_words(a) == plain_words(b); }

bool content_gates(std::string_view source, std::string_view text) {
  const auto source_digits = digit_runs(source);
  for (auto run : digit_runs(text))
    if (std::find(source_digits.begin(), source_digits.end(), run) == source_digits.end())
      return rejected("v4_invented_digits");
  const auto source_contacts = contact_tokens(source);
  for (const auto& token : contact_tokens(text))
    if (std::find(source_contacts.begin(), source_contacts.end(), token) == source_contacts.end())
      return rejected("v5_invented_contact");
  if (any_of_phrases(text, {"<|im_start|>", "<|im_end|>", "<think>", "```"})) return rejected("v6_template_leak");
  const auto opening = base::text::lower(base::text::trim(text));
  for (sv p : {"sure,", "here is", "here's the", "i've ", "certainly"})
    if (sv(opening).starts_with(p)) return rejected("v6_preamble");
  if (non_ascii_share(text) - non_ascii_share(source) > 0.25) return rejected("v7_script_drift");
  return true;
}

std::optional<std::string> validate_item(std::string_view source, std::string_view text) {
  const auto t = base::text::trim(text);
  if (t.empty()) return rejected("v1_empty"), std::nullopt;
  if (base::text::words(t).size() > 40) return rejected("v2_runaway"), std::nullopt;
  if (grounded(source, t) < 0.8) return rejected("v3_ungrounded"), std::nullopt;
  if (!content_gates(source, t)) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> validate_narrative(std::string_view source, std::string_view narrative) {
  const auto trimmed = base::text::trim(narrative);
  const auto sentences = split_sentences(trimmed);
  std::string kept;
  bool all = true;
  for (const auto& s : sentences) {
    if (status_supported(source, s)) {
      if (!kept.empty()) kept += ' ';
      kept += s;
    } else {
      all = false;
    }
  }
  std::string candidate;
  if (all) {
    candidate = std::string(trimmed);
  } else if (kept.empty()) {
    base::logging::warn(kTarget, "summary: every sentence claims a status the meeting never stated — kept as written");
    candidate = std::string(trimmed);
  } else {
    candidate = std::move(kept);
  }
  if (candidate.empty()) return rejected("v1_empty"), std::nullopt;
  const auto words = base::text::words(candidate).size();
  if (words > 500) return rejected("v2_runaway"), std::nullopt;
  const auto source_words = base::text::words(source).size();
  if (source_words >= 251 && words >= source_words) return rejected("v2_not_a_summary"), std::nullopt;
  if (grounded(source, candidate) < 0.8) return rejected("v3_ungrounded"), std::nullopt;
  if (!content_gates(source, candidate)) return std::nullopt;
  return clamp_words(candidate, 250);
}

ItemKind classify_item(ItemKind kind, std::string_view text) {
  const auto low = base::text::lower(base::text::trim(text));
  if (open_about_decision(low)) return ItemKind::question;
  if (decision_wording(low)) {
    const auto words = base::text::words(text);
    const auto first = words.empty() ? std::string() : base::text::lower(words.front());
    const bool we = first == "we" || first.starts_with("we'");
    if (!(owner_commitment(text) && !we)) return ItemKind::decision;
    if (any_of_phrases(low, {" will remain", " will stay"})) return ItemKind::decision;
  }
  if (is_strong_question(low)) return ItemKind::question;
  if (courtesy_only(text)) return ItemKind::drop;
  if (owner_commitment(text) || (kind == ItemKind::action && starts_imperative(text))) return ItemKind::action;
  if (question_wording(low)) return ItemKind::question;
  if (kind != ItemKind::action) return kind;
  const auto words = base::text::words(low);
  const auto w = words.empty() ? sv{} : strip_word(words.front());
  for (sv generic : {"a", "an", "it", "its", "the", "this", "that", "there", "these", "those"})
    if (w == generic) return generic_commitment(low) ? ItemKind::action : ItemKind::drop;
  if (is_common_word(w)) return ItemKind::drop;
  if (is_non_name_word(w)) return generic_commitment(low) ? ItemKind::action : ItemKind::drop;
  return ItemKind::action;
}

void classify_extract(MapExtract& extract) {
  std::vector<ExtractedItem> old[3];
  for (int k = 0; k < 3; ++k) old[k] = std::exchange(extract.lists[k], {});
  for (int k = 0; k < 3; ++k) {
    for (auto& item : old[k]) {
      const auto cls = classify_item(static_cast<ItemKind>(k), item.text);
      if (cls == ItemKind::drop) {
        ++extract.dropped;
      } else {
        extract.lists[static_cast<int>(cls)].push_back(std::move(item));
      }
    }
  }
}

void ground_extract_with(MapExtract& extract, const std::vector<TranscriptLine>& lines, std::string_view chunk_text,
                         const std::vector<std::string>& names) {
  // Re-attach items to the line that supports them.
  for (auto& list : extract.lists) {
    for (auto& item : list) {
      const auto words = content_words(item.text);
      const auto cited = std::find_if(lines.begin(), lines.end(),
                                      [&](const TranscriptLine& l) { return l.label == item.segment; });
      if (cited != lines.end() && overlap(words, cited->text) > 0) continue;
      const TranscriptLine* best = nullptr;
      std::size_t best_overlap = 0;
      for (const auto& line : lines) {
        const auto n = overlap(words, line.text);
        if (!best || n > best_overlap || (n == best_overlap && line.label < best->label)) {
          best = &line;
          best_overlap = n;
        }
      }
      if (best && best_overlap >= 2) item.segment = best->label;
    }
  }
  // Complete from lines no item cites.
  std::set<std::string, std::less<>> cited;
  for (const auto& list : extract.lists)
    for (const auto& item : list) cited.insert(item.segment);
  for (const auto& line : lines) {
    if (cited.contains(line.label)) continue;
    const auto t = base::text::trim(line.text);
    const auto low = base::text::lower(t);
    const auto kind = overlooked_kind(t, low, names);
    if (!kind) continue;
    sv text = t;
    while (text.ends_with('.')) text.remove_suffix(1);
    if (auto accepted = validate_item(chunk_text, text))
      extract.lists[static_cast<int>(*kind)].push_back({std::move(*accepted), line.label});
  }
  // De-duplicate, in line order.
  for (auto& list : extract.lists) {
    std::stable_sort(list.begin(), list.end(),
                     [](const ExtractedItem& a, const ExtractedItem& b) { return a.segment < b.segment; });
    std::vector<ExtractedItem> kept;
    for (auto& item : list)
      if (std::none_of(kept.begin(), kept.end(), [&](const ExtractedItem& k) { return same_item(k.text, item.text); }))
        kept.push_back(std::move(item));
    list = std::move(kept);
  }
}

}  // namespace meeting_notes::summarize
