#include "storage/vocab_corrections.h"

#include <algorithm>
#include <cstdint>

#include "base/json_fields.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "storage/rows.h"
#include "storage/vocab_harvest.h"

namespace storage::db {

namespace {

constexpr std::size_t kMinCorrectionChars = 2;
constexpr std::size_t kMaxCorrectionChars = 48;

std::vector<std::string_view> trimmed_words(std::string_view s) {
  auto out = base::text::words(s);
  for (auto& w : out) w = token_trim(w);  // a word of symbols only stays, blank, to keep positions
  return out;
}

bool only_ascii_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool starts_upper(std::string_view s) {
  std::size_t i = 0;
  return !s.empty() && base::text::is_upper(base::text::next(s, i));
}

bool qualifies(std::string_view word) {
  const auto chars = base::text::char_count(word);
  if (chars < kMinCorrectionChars || chars > kMaxCorrectionChars) return false;
  if (only_ascii_digits(word)) return false;
  return starts_upper(word) || is_jargon_token(word);
}

// Judges the inserted words of one stretch of the diff against its removed words.
void judge_stretch(const std::vector<std::string_view>& removed, const std::vector<std::string_view>& inserted,
                   std::vector<Correction>& out) {
  for (std::size_t k = 0; k < inserted.size(); ++k) {
    const auto word = inserted[k];
    if (!qualifies(word)) continue;
    std::optional<std::string> wrong;
    if (k < removed.size() && !removed[k].empty()) {
      if (removed[k] == word) continue;
      wrong = std::string(removed[k]);
    }
    out.push_back(Correction{std::string(word), std::move(wrong)});
  }
}

DictCandidate map_candidate(const Statement& row) {
  return DictCandidate{
      .id = row.text(0),
      .term = row.text(1),
      .wrong = row.opt_text(2),
      .use_count = row.int64(3),
      .created_at = parse_dt(row.text(4)),
  };
}

// Whether the dictionary already holds the correction: the rule wrong → term, or for a
// correction without a wrong form the term itself (both ignoring ASCII case). A failed
// count counts as not held.
bool dictionary_holds(Connection& c, const Correction& fix) {
  auto n = c.query_row(
      "SELECT COUNT(*) FROM dictionary WHERE (?1 IS NOT NULL AND term = ?1 COLLATE NOCASE "
      "AND preferred = ?2 COLLATE NOCASE) OR (?1 IS NULL AND term = ?2 COLLATE NOCASE)",
      [](const Statement& r) { return r.int64(0); }, fix.wrong, fix.term);
  return n && *n > 0;
}

}  // namespace

nlohmann::ordered_json to_json(const DictCandidate& c) {
  nlohmann::ordered_json j;
  MURMEL_JSON_FIELDS(j, c, id, term, wrong, use_count);
  j["createdAt"] = format_dt(c.created_at, /*zulu=*/true);
  return j;
}

std::vector<Correction> diff_corrections(std::string_view stored, std::string_view edited) {
  const auto a = trimmed_words(stored);
  const auto b = trimmed_words(edited);
  if (a.size() > kMaxDiffWords || b.size() > kMaxDiffWords) return {};
  const std::size_t n = a.size(), m = b.size();
  // Longest-common-subsequence lengths of the suffixes a[i..] and b[j..].
  std::vector<std::uint32_t> table((n + 1) * (m + 1), 0);
  auto L = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return table[i * (m + 1) + j]; };
  for (std::size_t i = n; i-- > 0;)
    for (std::size_t j = m; j-- > 0;)
      L(i, j) = a[i] == b[j] ? L(i + 1, j + 1) + 1 : std::max(L(i + 1, j), L(i, j + 1));

  std::vector<Correction> found;
  std::vector<std::string_view> removed, inserted;
  auto close_stretch = [&] {
    judge_stretch(removed, inserted, found);
    removed.clear();
    inserted.clear();
  };
  std::size_t i = 0, j = 0;
  while (i < n && j < m) {
    if (a[i] == b[j]) {
      close_stretch();
      ++i, ++j;
    } else if (L(i + 1, j) >= L(i, j + 1)) {
      removed.push_back(a[i++]);  // on a tie the stored word goes first
    } else {
      inserted.push_back(b[j++]);
    }
  }
  while (i < n) removed.push_back(a[i++]);
  while (j < m) inserted.push_back(b[j++]);
  close_stretch();

  found.erase(std::unique(found.begin(), found.end()), found.end());
  if (found.size() > kMaxCorrections) found.resize(kMaxCorrections);
  return found;
}

std::expected<std::vector<Correction>, std::string> record_correction(Database& db, std::string_view id,
                                                                      std::string_view edited) {
  const auto edit = base::text::trim(edited);
  if (edit.empty()) return std::unexpected(std::string(kEmptyCorrection));
  const std::string now = now_text();
  auto fixes = db.with_conn([&](Connection& c) -> std::expected<std::optional<std::vector<Correction>>, std::string> {
    auto stored = c.query_row("SELECT text FROM transcripts WHERE id = ?1",
                              [](const Statement& r) { return r.text(0); }, id);
    if (!stored) return std::unexpected(stored.error());
    if (base::text::trim(*stored) == edit) return std::nullopt;  // nothing changed: nothing to save or learn
    auto updated = c.execute(
        "UPDATE transcripts SET text = ?2, word_count = ?3, pre_edit_text = COALESCE(pre_edit_text, ?4) "
        "WHERE id = ?1",
        id, edit, static_cast<std::int64_t>(base::text::word_count(edit)), *stored);
    if (!updated) return std::unexpected(updated.error());
    auto found = diff_corrections(*stored, edit);
    for (const auto& fix : found) {
      if (dictionary_holds(c, fix)) continue;
      auto w = c.execute(
          "INSERT INTO dict_candidates (id, term, wrong, use_count, dismissed, created_at) "
          "VALUES (?1, ?2, ?3, 1, 0, ?4) "
          "ON CONFLICT(term) DO UPDATE SET use_count = use_count + 1, dismissed = 0, "
          "wrong = COALESCE(excluded.wrong, dict_candidates.wrong)",
          base::timefmt::uuid_v4(), fix.term, fix.wrong, now);
      if (!w) return std::unexpected(w.error());
    }
    return found;
  });
  if (!fixes) return std::unexpected(fixes.error());
  if (!*fixes) return std::vector<Correction>{};
  // The edit changed the entry's word count, which the day figures sum.
  if (auto stats = db.recompute_daily_stats(); !stats) return std::unexpected(stats.error());
  return std::move(**fixes);
}

std::expected<std::vector<DictCandidate>, std::string> list_dict_candidates(Database& db, std::int64_t n) {
  return db.with_conn([&](Connection& c) {
    return query_all(c,
                     "SELECT id, term, wrong, use_count, created_at FROM dict_candidates WHERE dismissed = 0 "
                     "ORDER BY use_count DESC, created_at DESC LIMIT ?1",
                     map_candidate, n);
  });
}

std::expected<void, std::string> dismiss_dict_candidate(Database& db, std::string_view id) {
  return db.with_conn([&](Connection& c) -> std::expected<void, std::string> {
    auto r = c.execute("UPDATE dict_candidates SET dismissed = 1 WHERE id = ?1", id);
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

std::expected<DictEntry, std::string> promote_dict_candidate(Database& db, std::string_view id) {
  auto candidate = db.with_conn([&](Connection& c) {
    return c.query_row(
        "SELECT term, wrong FROM dict_candidates WHERE id = ?1",
        [](const Statement& r) { return Correction{r.text(0), r.opt_text(1)}; }, id);
  });
  if (!candidate) return std::unexpected(candidate.error());
  // A candidate that replaced a word becomes the rule from the misheard word to it.
  auto entry = candidate->wrong ? add_dictionary_term(db, *candidate->wrong, std::string_view(candidate->term))
                                : add_dictionary_term(db, candidate->term, std::nullopt);
  if (!entry) return entry;
  auto removed = db.with_conn([&](Connection& c) { return c.execute("DELETE FROM dict_candidates WHERE id = ?1", id); });
  if (!removed) return std::unexpected(removed.error());
  return entry;
}

}  // namespace storage::db
