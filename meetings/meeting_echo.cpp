#include "meetings/meeting_echo.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include "base/logging.h"
#include "base/text.h"
#include "storage/meeting_segments.h"

namespace meetings::meeting_echo {

namespace {

constexpr std::string_view kTarget = "murmel::meetings::meeting_aec";
constexpr double kNear = 1.5;  // seconds a repeated word may lie from its twin
constexpr std::size_t kMinRun = 3;

constexpr std::array<std::string_view, 41> kFillers = {
    "a",  "an",   "and", "are",  "as",   "at",   "be", "but",  "by",   "for",  "from", "i",  "if",  "in",
    "is", "it",   "its", "it's", "of",   "on",   "or", "so",   "that", "the",  "this", "to", "uh",  "um",
    "was", "we",  "with", "you", "yeah", "oh",   "okay", "ok", "like", "just", "mm",   "hmm", "right"};

std::string join(const std::vector<TimedWord>& words, const std::vector<Run>& runs, bool inside) {
  std::string out;
  std::size_t r = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    while (r < runs.size() && runs[r].second <= i) ++r;
    bool in_run = r < runs.size() && runs[r].first <= i && i < runs[r].second;
    if (in_run != inside) continue;
    if (!out.empty()) out += ' ';
    out += words[i].text;
  }
  return out;
}

}  // namespace

std::vector<std::string> echo_words(std::string_view text) {
  std::vector<std::string> tokens;
  std::string cur;
  auto end_token = [&] {
    if (!cur.empty()) tokens.push_back(std::move(cur));
    cur.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    bool apostrophe = c == '\'';
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        static_cast<unsigned char>(text[i + 2]) == 0x99) {
      apostrophe = true;  // U+2019
      i += 2;
    }
    if (apostrophe) {
      if (!cur.empty()) cur += '\'';
    } else if (c < 0x80 && std::isalpha(c)) {
      cur += base::text::ascii_lower(static_cast<char>(c));
    } else if (c < 0x80 && std::isdigit(c)) {
      cur += static_cast<char>(c);
    } else {
      end_token();
    }
  }
  end_token();
  std::vector<std::string> out;
  for (auto& t : tokens) {
    while (!t.empty() && t.back() == '\'') t.pop_back();
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::string fold(std::string_view text) {
  std::string out;
  for (const auto& t : echo_words(text)) out += t;
  return out;
}

bool is_filler(std::string_view folded) {
  return std::find(kFillers.begin(), kFillers.end(), folded) != kFillers.end();
}

std::vector<TimedWord> span_words(std::string_view text, double start, double end) {
  auto words = base::text::words(text);
  double d = std::max(end - start, 0.0) / static_cast<double>(std::max<std::size_t>(words.size(), 1));
  std::vector<TimedWord> out;
  out.reserve(words.size());
  for (std::size_t i = 0; i < words.size(); ++i)
    out.push_back({std::string(words[i]), start + static_cast<double>(i) * d, start + static_cast<double>(i + 1) * d});
  return out;
}

std::vector<Run> echo_residue_runs(const std::vector<TimedWord>& mic, const std::vector<TimedWord>& sys) {
  std::vector<std::string> m, s;
  m.reserve(mic.size());
  s.reserve(sys.size());
  for (const auto& w : mic) m.push_back(fold(w.text));
  for (const auto& w : sys) s.push_back(fold(w.text));
  auto pair_matches = [&](std::size_t mi, std::size_t si) {
    return !m[mi].empty() && m[mi] == s[si] && std::abs(sys[si].start - mic[mi].start) <= kNear;
  };
  std::vector<Run> runs;
  std::size_t b = 0;
  while (b < mic.size()) {
    if (m[b].empty()) {
      ++b;
      continue;
    }
    std::size_t best = 0;
    for (std::size_t i = 0; i < sys.size(); ++i) {
      if (!pair_matches(b, i)) continue;
      std::size_t n = 0;
      while (b + n < mic.size() && i + n < sys.size() && pair_matches(b + n, i + n)) ++n;
      best = std::max(best, n);
    }
    if (best >= kMinRun) {
      runs.emplace_back(b, b + best);
      b += best;
    } else {
      ++b;
    }
  }
  return runs;
}

ResidueVerdict residue_verdict(const std::vector<TimedWord>& mic, const std::vector<TimedWord>& sys) {
  auto runs = echo_residue_runs(mic, sys);
  ResidueVerdict v;
  if (runs.empty()) return v;
  std::size_t spoken = 0;
  std::size_t r = 0;
  for (std::size_t i = 0; i < mic.size(); ++i) {
    while (r < runs.size() && runs[r].second <= i) ++r;
    if (r < runs.size() && runs[r].first <= i) continue;
    v.remaining.push_back(mic[i].text);
    auto f = fold(mic[i].text);
    if (!f.empty() && !is_filler(f)) ++spoken;
  }
  if (spoken >= 2) {
    v.kind = ResidueVerdict::Kind::Mixed;
  } else {
    v.kind = ResidueVerdict::Kind::AllResidue;
    v.remaining.clear();
  }
  return v;
}

std::expected<ResidueCounts, std::string> apply_echo_residue(storage::db::Database& db, std::string_view meeting_id) {
  auto started = std::chrono::steady_clock::now();
  auto segments = storage::db::segments_with_echo_flag(db, meeting_id, false);
  if (!segments) return std::unexpected(segments.error());

  std::vector<TimedWord> sys;
  for (const auto& seg : *segments) {
    if (seg.track != 1) continue;
    auto words = span_words(seg.text, seg.start_seconds, seg.end_seconds);
    sys.insert(sys.end(), words.begin(), words.end());
  }
  std::stable_sort(sys.begin(), sys.end(), [](const TimedWord& a, const TimedWord& b) { return a.start < b.start; });

  ResidueCounts counts;
  for (const auto& seg : *segments) {
    if (seg.track != 0) continue;
    ++counts.mic_spans;
    auto words = span_words(seg.text, seg.start_seconds, seg.end_seconds);
    std::vector<TimedWord> near;
    for (const auto& w : sys)
      if (w.start >= seg.start_seconds - kNear && w.start <= seg.end_seconds + kNear) near.push_back(w);
    auto verdict = residue_verdict(words, near);
    if (verdict.kind == ResidueVerdict::Kind::AllResidue) {
      auto changed = storage::db::mark_segment_suppressed_as_echo(db, meeting_id, seg.id);
      if (!changed) return std::unexpected(changed.error());
      if (*changed) ++counts.dropped;
    } else if (verdict.kind == ResidueVerdict::Kind::Mixed) {
      auto runs = echo_residue_runs(words, near);
      auto split =
          storage::db::split_segment_echo(db, meeting_id, seg.id, join(words, runs, false), join(words, runs, true));
      if (!split) return std::unexpected(split.error());
      ++counts.mixed;
    }
  }
  auto wall_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  base::logging::info(kTarget,
                      "meeting_aec residue meeting={} mic_spans={} dropped={} mixed={} sys_words={} wall_ms={}",
                      meeting_id, counts.mic_spans, counts.dropped, counts.mixed, sys.size(), wall_ms);
  return counts;
}

}  // namespace meetings::meeting_echo
