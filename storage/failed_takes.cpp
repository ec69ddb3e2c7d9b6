#include "storage/failed_takes.h"

#include <cmath>
#include <set>
#include <unicode/uchar.h>

#include "base/json_fields.h"
#include "base/logging.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "storage/meetings_store.h"
#include "storage/typed_row.h"

namespace storage::db {

namespace {

using Failed = std::vector<FailedDictation>;

std::expected<Failed, std::string> read_failed(Connection& c, const std::string& sql,
                                               std::optional<std::string_view> id = std::nullopt) {
  auto out = id ? typed::read_all(c, sql, map_failed_dictation, *id) : typed::read_all(c, sql, map_failed_dictation);
  if (!out) return out;
  if (auto r = fill_partial_text(c, *out); !r) return std::unexpected(r.error());
  return out;
}

// Whether the stored time text reads as an instant before `cutoff`. Text that does not
// read counts as now, so a damaged row is never old.
bool older_than(const std::string& stored, Instant cutoff) {
  const auto t = parse_rfc3339(stored);
  return t && *t < cutoff;
}

// `a` holds every word of `b`, in b's order, each after the previous match.
bool contains_in_order(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::size_t i = 0;
  for (const auto& w : b) {
    while (i < a.size() && a[i] != w) ++i;
    if (i == a.size()) return false;
    ++i;
  }
  return true;
}

std::string append_texts(std::string_view before, std::string_view after) {
  return std::string(base::text::trim_end(before)) + "\n\n" + std::string(base::text::trim_start(after));
}

}  // namespace

nlohmann::ordered_json to_json(const FailedDictation& f) {
  nlohmann::ordered_json j;
  MURMEL_JSON_FIELDS(j, f, id, wav_path, speech_seconds, error, source_app);
  j["createdAt"] = format_dt(f.created_at, true);
  MURMEL_JSON_FIELDS(j, f, take_id, partial_text, attempt_text);
  return j;
}

std::expected<FailedDictation, std::string> map_failed_dictation(const Statement& row) {
  using typed::take;
  FailedDictation f;
  std::string err, created;
  take(typed::text(row, 0), f.id, err);
  take(typed::text(row, 1), f.wav_path, err);
  take(typed::real(row, 2), f.speech_seconds, err);
  take(typed::text(row, 3), f.error, err);
  take(typed::opt_text(row, 4), f.source_app, err);
  take(typed::text(row, 5), created, err);
  take(typed::opt_text(row, 6), f.take_id, err);
  take(typed::opt_text(row, 7), f.attempt_text, err);
  if (!err.empty()) return std::unexpected(err);
  f.created_at = parse_dt(std::move(created));
  return f;
}

std::expected<void, std::string> fill_partial_text(Connection& c, std::vector<FailedDictation>& records) {
  auto st = c.prepare("SELECT text FROM take_chunks WHERE take_id = ?1 ORDER BY chunk_index");
  if (!st) return std::unexpected(st.error());
  for (auto& f : records) {
    if (!f.take_id) continue;
    st->reset();
    if (auto b = st->bind(*f.take_id); !b) return std::unexpected(b.error());
    std::string joined;
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      const std::string chunk = st->text(0);
      const auto t = base::text::trim(chunk);
      if (t.empty()) continue;
      if (!joined.empty()) joined += ' ';
      joined += t;
    }
    f.partial_text = joined.empty() ? std::nullopt : std::optional(std::move(joined));
  }
  return {};
}

std::expected<void, std::string> record_take_chunk(Database& db, std::string_view take_id, std::int64_t chunk_index,
                                                   std::string_view text, std::int64_t end_sample) {
  return db.with_conn([&](Connection& c) -> std::expected<void, std::string> {
    auto r = c.execute(
        "INSERT INTO take_chunks (take_id, chunk_index, text, end_sample, created_at) VALUES (?1, ?2, ?3, ?4, ?5) "
        "ON CONFLICT(take_id, chunk_index) DO UPDATE SET text = excluded.text, end_sample = excluded.end_sample",
        take_id, chunk_index, text, std::max<std::int64_t>(0, end_sample), now_text());
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

std::expected<std::int64_t, std::string> clear_take_chunks(Database& db, std::string_view take_id) {
  return db.with_conn([&](Connection& c) { return c.execute("DELETE FROM take_chunks WHERE take_id = ?1", take_id); });
}

std::expected<std::int64_t, std::string> purge_take_chunks(Database& db, Instant cutoff) {
  auto old = db.with_conn([&](Connection& c) -> std::expected<std::set<std::string>, std::string> {
    auto st = c.prepare("SELECT take_id, created_at FROM take_chunks");
    if (!st) return std::unexpected(st.error());
    std::set<std::string> takes;
    for (;;) {
      auto row = st->step();
      if (!row || !*row) break;  // a failing scan ends with what it has read
      auto take_id = typed::text(*st, 0);
      auto created = typed::text(*st, 1);
      if (take_id && created && older_than(*created, cutoff)) takes.insert(std::move(*take_id));
    }
    return takes;
  });
  if (!old) return std::unexpected(old.error());
  return db.with_transaction([&](Connection& c) -> std::expected<std::int64_t, std::string> {
    for (const auto& take : *old)
      if (auto r = c.execute("DELETE FROM take_chunks WHERE take_id = ?1", take); !r)
        return std::unexpected(r.error());
    return static_cast<std::int64_t>(old->size());
  });
}

std::expected<std::int64_t, std::string> take_resume_sample(Database& db, std::string_view take_id) {
  return db.with_conn([&](Connection& c) {
    return c.query_row("SELECT COALESCE(MAX(end_sample), 0) FROM take_chunks WHERE take_id = ?1",
                       [](const Statement& r) { return r.int64(0); }, take_id);
  });
}

std::expected<FailedDictation, std::string> record_failed_dictation_for_take(
    Database& db, const std::filesystem::path& wav, std::string_view error, std::optional<std::string> source_app,
    std::optional<std::string> take_id, double speech_seconds) {
  FailedDictation f;
  f.id = base::timefmt::uuid_v4();
  f.wav_path = path_text(wav);
  f.speech_seconds = std::isnan(speech_seconds) || speech_seconds < 0 ? 0.0 : speech_seconds;
  f.error = std::string(error);
  f.source_app = std::move(source_app);
  f.take_id = std::move(take_id);
  f.created_at = std::chrono::system_clock::now();
  return db.with_conn([&](Connection& c) -> std::expected<FailedDictation, std::string> {
    auto r = c.execute(
        "INSERT INTO failed_dictations (id, wav_path, speech_seconds, error, source_app, created_at, take_id) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        f.id, f.wav_path, f.speech_seconds, f.error, f.source_app, format_dt(f.created_at), f.take_id);
    if (!r) return std::unexpected(r.error());
    // The row is stored and points at the clip: answering an error now would have the
    // caller delete a clip the user can still recover. The words show on the next read.
    std::vector<FailedDictation> one{f};
    if (auto filled = fill_partial_text(c, one); !filled)
      base::logging::warn(kLogTarget, "failed take {}: partial text unavailable: {}", f.id, filled.error());
    return std::move(one.front());
  });
}

std::expected<std::optional<FailedDictation>, std::string> get_failed_dictation(Database& db, std::string_view id) {
  return db.with_conn([&](Connection& c) -> std::expected<std::optional<FailedDictation>, std::string> {
    auto found = read_failed(c, "SELECT " + std::string(kFailedColumns) + " FROM failed_dictations WHERE id = ?1", id);
    if (!found) return std::unexpected(found.error());
    if (found->empty()) return std::nullopt;
    return std::move(found->front());
  });
}

std::expected<std::vector<FailedDictation>, std::string> list_failed_dictations(Database& db) {
  return db.with_conn([](Connection& c) {
    return read_failed(c, "SELECT " + std::string(kFailedColumns) + " FROM failed_dictations ORDER BY created_at DESC");
  });
}

std::expected<std::optional<std::string>, std::string> delete_failed_dictation(Database& db, std::string_view id) {
  auto found = get_failed_dictation(db, id);
  if (!found) return std::unexpected(found.error());
  return db.with_conn([&](Connection& c) -> std::expected<std::optional<std::string>, std::string> {
    if (auto r = c.execute("DELETE FROM failed_dictations WHERE id = ?1", id); !r) return std::unexpected(r.error());
    if (!*found) return std::nullopt;
    if (const auto& take = (*found)->take_id)
      if (auto r = c.execute("DELETE FROM take_chunks WHERE take_id = ?1", *take); !r)
        return std::unexpected(r.error());
    return (*found)->wav_path;
  });
}

std::expected<std::vector<std::string>, std::string> purge_failed_dictations(Database& db, Instant cutoff) {
  struct Expired {
    std::string id, wav_path;
    std::optional<std::string> take_id;
  };
  auto expired = db.with_conn([&](Connection& c) -> std::expected<std::vector<Expired>, std::string> {
    auto st = c.prepare("SELECT id, wav_path, created_at, take_id FROM failed_dictations");
    if (!st) return std::unexpected(st.error());
    std::vector<Expired> out;
    for (;;) {
      auto row = st->step();
      if (!row || !*row) break;  // a failing scan ends with what it has read
      auto id = typed::text(*st, 0);
      auto wav = typed::text(*st, 1);
      auto created = typed::text(*st, 2);
      auto take = typed::opt_text(*st, 3);
      if (id && wav && created && take && older_than(*created, cutoff))
        out.push_back({std::move(*id), std::move(*wav), std::move(*take)});
    }
    return out;
  });
  if (!expired) return std::unexpected(expired.error());
  return db.with_transaction([&](Connection& c) -> std::expected<std::vector<std::string>, std::string> {
    std::vector<std::string> paths;
    for (const auto& e : *expired) {
      if (auto r = c.execute("DELETE FROM failed_dictations WHERE id = ?1", e.id); !r)
        return std::unexpected(r.error());
      if (e.take_id)
        if (auto r = c.execute("DELETE FROM take_chunks WHERE take_id = ?1", *e.take_id); !r)
          return std::unexpected(r.error());
      paths.push_back(e.wav_path);
    }
    return paths;
  });
}

std::expected<void, std::string> note_failed_retry(Database& db, std::string_view id, std::string_view error,
                                                   const std::optional<std::string>& attempt_text) {
  return db.with_conn([&](Connection& c) -> std::expected<void, std::string> {
    auto r = c.execute("UPDATE failed_dictations SET error = ?2, attempt_text = COALESCE(?3, attempt_text) WHERE id = ?1",
                       id, error, attempt_text);
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

std::vector<std::string> comparison_words(std::string_view s) {
  std::vector<std::string> words;
  std::string piece;
  auto flush = [&] {
    if (!piece.empty()) words.push_back(base::text::lower(piece));
    piece.clear();
  };
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    const std::int32_t c = base::text::next(s, i);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      flush();
      continue;
    }
    if (c >= 0 && (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
                   u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE))
      piece.append(s.substr(at, i - at));
  }
  flush();
  return words;
}

std::optional<TranscriptEntry> merge_take_texts(const TranscriptEntry& saved,
                                                const std::optional<std::string>& pre_edit_text,
                                                const TranscriptEntry& fresh) {
  const auto f = comparison_words(fresh.text);
  if (f.empty()) return std::nullopt;
  const auto s = comparison_words(saved.text);
  if (contains_in_order(s, f)) return std::nullopt;
  bool replace = false;
  if (pre_edit_text) {
    if (contains_in_order(comparison_words(*pre_edit_text), f)) return std::nullopt;
  } else {
    replace = s.empty() || contains_in_order(f, s);
  }
  TranscriptEntry merged = saved;
  if (replace) {
    merged.text = fresh.text;
    merged.raw_text = fresh.raw_text;
    merged.backend = fresh.backend;
    merged.asr_seconds = fresh.asr_seconds;
    merged.word_count = fresh.word_count;
    return merged;
  }
  merged.text = append_texts(saved.text, fresh.text);
  if (saved.raw_text || fresh.raw_text)
    merged.raw_text = append_texts(saved.raw_text.value_or(saved.text), fresh.raw_text.value_or(fresh.text));
  else
    merged.raw_text = std::nullopt;
  merged.word_count = static_cast<std::int64_t>(base::text::word_count(merged.text));
  return merged;
}

std::expected<TranscriptEntry, std::string> convert_failed_dictation(Database& db, std::string_view id,
                                                                     std::string_view text, std::string_view backend,
                                                                     std::optional<std::string> raw_text,
                                                                     double asr_seconds) {
  auto row = get_failed_dictation(db, id);
  if (!row) return std::unexpected(row.error());
  if (!*row) {
    // Converted already (a repeated request): a take without its own take id was keyed
    // by the row's id, so its entry can still be answered; nothing is written.
    auto done = db.with_conn([&](Connection& c) -> std::expected<TranscriptEntry, std::string> {
      auto e = c.query_row("SELECT " + std::string(kTranscriptColumns) + " FROM transcripts WHERE take_key = ?1",
                           [](const Statement& r) { return map_transcript(r); }, id);
      if (!e) return std::unexpected(e.error() == kNoRows ? std::string(kRecoveryGone) : e.error());
      return *e;
    });
    return done;
  }
  const FailedDictation& failed = **row;
  const std::string take_key = failed.take_id.value_or(failed.id);
  const TranscriptEntry fresh = new_transcript_entry({.text = std::string(text),
                                                      .backend = std::string(backend),
                                                      .pipeline_ms = 0,
                                                      .source_app = failed.source_app,
                                                      .created_at = failed.created_at,
                                                      .raw_text = std::move(raw_text),
                                                      .asr_seconds = asr_seconds,
                                                      .speech_seconds = failed.speech_seconds});

  // What the transaction decided: the entry to answer, and whether anything was written.
  struct Outcome {
    TranscriptEntry entry;
    bool wrote = false;
  };
  auto done = db.with_conn([&](Connection& c) -> std::expected<Outcome, std::string> {
    auto tx = Transaction::begin(c);
    if (!tx) return std::unexpected(tx.error());
    auto exists = c.query_row("SELECT EXISTS(SELECT 1 FROM failed_dictations WHERE id = ?1)",
                              [](const Statement& r) { return r.int64(0) != 0; }, id);
    if (!exists) return std::unexpected(exists.error());
    std::optional<TranscriptEntry> saved;
    {
      auto st = c.prepare("SELECT " + std::string(kTranscriptColumns) + " FROM transcripts WHERE take_key = ?1");
      if (!st) return std::unexpected(st.error());
      if (auto b = st->bind(take_key); !b) return std::unexpected(b.error());
      auto found = st->step();
      if (!found) return std::unexpected(found.error());
      if (*found) {
        auto e = map_transcript(*st);
        if (!e) return std::unexpected(e.error());
        saved = std::move(*e);
      }
    }
    // Asked again after it succeeded: the take's entry is the answer, nothing is written.
    if (!*exists) {
      if (saved) return Outcome{std::move(*saved), false};
      return std::unexpected(std::string(kRecoveryGone));
    }
    Outcome out;
    if (saved) {
      auto pre_edit = c.query_row("SELECT pre_edit_text FROM transcripts WHERE id = ?1",
                                  [](const Statement& r) { return r.opt_text(0); }, saved->id);
      if (!pre_edit) return std::unexpected(pre_edit.error());
      out.entry = *saved;
      if (auto merged = merge_take_texts(*saved, *pre_edit, fresh)) {
        auto r = c.execute(
            "UPDATE transcripts SET text = ?2, raw_text = ?3, backend = ?4, asr_seconds = ?5, word_count = ?6 "
            "WHERE id = ?1",
            merged->id, merged->text, merged->raw_text, merged->backend, merged->asr_seconds, merged->word_count);
        if (!r) return std::unexpected(r.error());
        out.entry = std::move(*merged);
      }
    } else {
      if (auto r = store_take_tx(c, fresh, take_key); !r) return std::unexpected(r.error());
      out.entry = fresh;
    }
    if (auto r = c.execute("DELETE FROM failed_dictations WHERE id = ?1", id); !r) return std::unexpected(r.error());
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    out.wrote = true;
    return out;
  });
  if (!done) return std::unexpected(done.error());
  if (done->wrote)
    if (auto r = db.recompute_daily_stats(); !r) base::logging::warn(kLogTarget, "daily rollup: {}", r.error());
  return std::move(done->entry);
}

std::expected<void, std::string> set_take_feedback(Database& db, std::string_view entry_id,
                                                   std::optional<std::int64_t> feedback) {
  std::optional<std::int64_t> sign;
  if (feedback && *feedback != 0) sign = *feedback > 0 ? 1 : -1;
  return db.with_conn([&](Connection& c) -> std::expected<void, std::string> {
    if (auto r = c.execute("UPDATE transcripts SET feedback = ?2 WHERE id = ?1", entry_id, sign); !r)
      return std::unexpected(r.error());
    return {};
  });
}

std::expected<void, std::string> set_take_formatting(Database& db, std::string_view entry_id,
                                                     std::string_view stages,
                                                     const std::optional<std::string>& polish_skip_reason) {
  return db.with_conn([&](Connection& c) -> std::expected<void, std::string> {
    auto r = c.execute("UPDATE transcripts SET stages_that_ran = ?2, polish_skip_reason = ?3 WHERE id = ?1", entry_id,
                       stages, polish_skip_reason);
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

}  // namespace storage::db
