#include "storage/meetings_store.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/logging.h"
#include "base/timefmt.h"
#include "storage/history_query.h"
#include "storage/meeting_files.h"
#include "storage/meeting_markdown.h"
#include "storage/meeting_segments.h"
#include "base/text.h"
#include "storage/typed_row.h"

namespace storage::db {

namespace fs = std::filesystem;
using meetings::Meeting;

namespace {

using Meetings = std::vector<Meeting>;

template <typename... Args>
std::expected<Meetings, std::string> read_meetings(Connection& c, const std::string& sql, Args&&... args) {
  return typed::read_all(c, sql, map_meeting, std::forward<Args>(args)...);
}

std::string select_meetings(std::string_view where_and_order) {
  return fmt::format("SELECT {} FROM meetings m {}", kMeetingColumns, where_and_order);
}

std::expected<void, std::string> update(Database& db, std::string_view sql, std::string_view id,
                                        const std::optional<std::string>& value) {
  return db.with_conn([&](Connection& c) -> std::expected<void, std::string> {
    if (auto r = c.execute(sql, id, value); !r) return std::unexpected(r.error());
    return {};
  });
}

// 0 for a value below 0 or not a number.
double non_negative(double v) { return std::isnan(v) || v < 0 ? 0.0 : v; }

// The shortest text that reads back as the same double, with the special values spelled
// the way users see them.
std::string duration_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return fmt::format("{}", v);
}

}  // namespace

std::string path_text(const fs::path& path) {
  const std::string& raw = path.native();
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    const std::size_t at = i;
    if (base::text::next(raw, i) < 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(raw, at, i - at);
  }
  return out;
}

std::expected<Meeting, std::string> map_meeting(const Statement& row) {
  using typed::take;
  Meeting m;
  std::string err;
  std::string started, created;
  std::optional<std::string> ended;
  std::int64_t audio_kept = 0;
  take(typed::text(row, 0), m.id, err);
  take(typed::text(row, 1), m.title, err);
  take(typed::text(row, 2), m.source, err);
  take(typed::text(row, 3), started, err);
  take(typed::opt_text(row, 4), ended, err);
  take(typed::real(row, 5), m.duration_seconds, err);
  take(typed::text(row, 6), m.state, err);
  take(typed::opt_text(row, 7), m.error, err);
  take(typed::real(row, 8), m.processed_through_seconds, err);
  take(typed::int64(row, 9), audio_kept, err);
  take(typed::opt_text(row, 10), m.mic_wav_path, err);
  take(typed::opt_text(row, 11), m.summary, err);
  take(typed::opt_text(row, 12), m.summary_model, err);
  take(typed::text(row, 13), created, err);
  take(typed::int64(row, 14), m.segment_count, err);
  take(typed::opt_text(row, 15), m.diagnostics, err);
  take(typed::opt_text(row, 16), m.sys_wav_path, err);
  take(typed::opt_text(row, 17), m.tap_rebuilds, err);
  take(typed::text(row, 18), m.kind_stored, err);
  if (!err.empty()) return std::unexpected(err);
  m.started_at = parse_dt(std::move(started));
  if (ended) m.ended_at = parse_dt(std::move(*ended));
  m.created_at = parse_dt(std::move(created));
  m.audio_kept = audio_kept != 0;
  return m;
}

std::expected<Meeting, std::string> create_meeting_with_kind(Database& db, std::string_view title,
                                                             std::string_view source, meetings::MeetingKind kind) {
  const Instant now = std::chrono::system_clock::now();
  const std::string now_stored = format_dt(now);
  Meeting m;
  m.title = std::string(base::text::trim(title));
  if (m.title.empty()) m.title = "Meeting";
  m.id = base::timefmt::uuid_v4();
  m.source = std::string(source);
  m.kind_stored = std::string(meetings::kind_text(kind));
  m.started_at = m.created_at = now;
  m.state = std::string(meetings::state_text(meetings::MeetingState::recording));
  m.audio_kept = true;
  auto r = db.with_conn([&](Connection& c) {
    return c.execute(
        "INSERT INTO meetings (id, title, source, kind, started_at, state, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        m.id, m.title, m.source, m.kind_stored, now_stored, m.state, now_stored);
  });
  if (!r) return std::unexpected(r.error());
  return m;
}

std::expected<void, std::string> finish_meeting(Database& db, std::string_view id, double duration_seconds,
                                                const std::optional<fs::path>& mic_path) {
  const double duration = non_negative(duration_seconds);
  const std::optional<std::string> mic = mic_path ? std::optional(path_text(*mic_path)) : std::nullopt;
  const std::string ended = now_text();
  return db.with_conn([&](Connection& c) -> std::expected<void, std::string> {
    auto r = c.execute(
        "UPDATE meetings SET ended_at = ?2, duration_seconds = ?3, mic_wav_path = ?4, "
        "audio_kept = CASE WHEN ?4 IS NULL THEN 0 ELSE 1 END WHERE id = ?1",
        id, ended, duration, mic);
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

std::expected<void, std::string> set_meeting_sys_wav_path(Database& db, std::string_view id,
                                                          const std::optional<fs::path>& path) {
  return update(db, "UPDATE meetings SET sys_wav_path = ?2 WHERE id = ?1", id,
                path ? std::optional(path_text(*path)) : std::nullopt);
}

std::expected<void, std::string> set_meeting_tap_rebuilds(Database& db, std::string_view id, std::string_view text) {
  return update(db, "UPDATE meetings SET tap_rebuilds = ?2 WHERE id = ?1", id, std::string(text));
}

std::expected<void, std::string> set_meeting_diagnostics(Database& db, std::string_view id, std::string_view text) {
  return update(db, "UPDATE meetings SET diagnostics = ?2 WHERE id = ?1", id, std::string(text));
}

std::expected<void, std::string> set_meeting_asr_model(Database& db, std::string_view id, std::string_view model) {
  return update(db, "UPDATE meetings SET asr_model = ?2 WHERE id = ?1", id, std::string(model));
}

std::expected<void, std::string> set_meeting_state(Database& db, std::string_view id, meetings::MeetingState state,
                                                   const std::optional<std::string>& error) {
  return db.with_conn([&](Connection& c) -> std::expected<void, std::string> {
    auto r =
        c.execute("UPDATE meetings SET state = ?2, error = ?3 WHERE id = ?1", id, meetings::state_text(state), error);
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

std::expected<void, std::string> set_meeting_progress(Database& db, std::string_view id, double seconds) {
  const double value = non_negative(seconds);
  return db.with_conn([&](Connection& c) -> std::expected<void, std::string> {
    auto r = c.execute(
        "UPDATE meetings SET processed_through_seconds = MAX(processed_through_seconds, ?2) WHERE id = ?1", id,
        value);
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

std::expected<void, std::string> set_meeting_summary(Database& db, std::string_view id, std::string_view summary,
                                                     const std::optional<std::string>& model) {
  return db.with_conn([&](Connection& c) -> std::expected<void, std::string> {
    auto r = c.execute("UPDATE meetings SET summary = ?2, summary_model = ?3 WHERE id = ?1", id, summary, model);
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

std::expected<std::optional<std::string>, std::string> meeting_asr_model(Database& db, std::string_view id) {
  return db.with_conn([&](Connection& c) -> std::expected<std::optional<std::string>, std::string> {
    auto v = c.query_row("SELECT asr_model FROM meetings WHERE id = ?1",
                         [](const Statement& r) { return r.opt_text(0); }, id);
    if (!v && v.error() == kNoRows) return std::nullopt;
    return v;
  });
}

std::expected<std::optional<Meeting>, std::string> get_meeting(Database& db, std::string_view id) {
  return db.with_conn([&](Connection& c) -> std::expected<std::optional<Meeting>, std::string> {
    auto found = read_meetings(c, select_meetings("WHERE m.id = ?1"), id);
    if (!found) return std::unexpected(found.error());
    if (found->empty()) return std::nullopt;
    return std::move(found->front());
  });
}

std::expected<std::vector<Meeting>, std::string> list_meetings(Database& db, std::int64_t limit,
                                                               std::optional<std::string_view> query) {
  const std::string q(base::text::trim(query.value_or("")));
  return db.with_conn([&](Connection& c) -> std::expected<Meetings, std::string> {
    if (q.empty()) return read_meetings(c, select_meetings("ORDER BY m.started_at DESC LIMIT ?1"), limit);
    // The user's text is bound, never spliced; its % and _ act as LIKE wildcards.
    const std::string like = "%" + q + "%";
    auto fts = read_meetings(
        c,
        select_meetings("WHERE m.title LIKE ?2 OR m.summary LIKE ?2 OR m.id IN ("
                        "SELECT s.meeting_id FROM meeting_segments_fts f "
                        "JOIN meeting_segments s ON s.rowid = f.rowid "
                        "WHERE meeting_segments_fts MATCH ?3 AND s.suppressed_as_echo = 0) "
                        "ORDER BY m.started_at DESC LIMIT ?1"),
        limit, like, fts_prefix_query(q));
    if (fts) return fts;
    // A damaged or missing full-text index must not take the search down with it.
    return read_meetings(c,
                         select_meetings("WHERE m.title LIKE ?2 OR m.summary LIKE ?2 OR m.id IN ("
                                         "SELECT s.meeting_id FROM meeting_segments s "
                                         "WHERE s.text LIKE ?2 AND s.suppressed_as_echo = 0) "
                                         "ORDER BY m.started_at DESC LIMIT ?1"),
                         limit, like);
  });
}

std::expected<void, std::string> rename_meeting(Database& db, std::string_view id, std::string_view title) {
  const std::string trimmed(base::text::trim(title));
  if (trimmed.empty()) return std::unexpected(std::string("a meeting needs a title"));
  return update(db, "UPDATE meetings SET title = ?2 WHERE id = ?1", id, trimmed);
}

std::expected<std::vector<fs::path>, std::string> delete_meeting(Database& db, std::string_view id) {
  return db.with_conn([&](Connection& c) -> std::expected<std::vector<fs::path>, std::string> {
    std::vector<fs::path> paths;
    {
      auto st = c.prepare("SELECT mic_wav_path, sys_wav_path FROM meetings WHERE id = ?1");
      if (!st) return std::unexpected(st.error());
      if (auto b = st->bind(id); !b) return std::unexpected(b.error());
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (*row)
        for (int col : {0, 1})
          if (auto p = st->opt_text(col)) paths.emplace_back(std::move(*p));
    }
    auto deleted = in_transaction(c, [&](Connection& c) -> std::expected<void, std::string> {
      if (auto r = c.execute("DELETE FROM meeting_segments WHERE meeting_id = ?1", id); !r)
        return std::unexpected(r.error());
      if (auto r = c.execute("DELETE FROM meetings WHERE id = ?1", id); !r) return std::unexpected(r.error());
      return {};
    });
    if (!deleted) return std::unexpected(deleted.error());
    // The transcript the user deleted must not linger in the log file.
    if (auto r = c.exec("PRAGMA wal_checkpoint(TRUNCATE);"); !r)
      base::logging::warn(kLogTarget, "meeting delete: checkpoint after delete failed: {}", r.error());
    return paths;
  });
}

std::vector<fs::path> meeting_files(std::string_view id, const std::vector<fs::path>& audio) {
  std::vector<fs::path> out = audio;
  for (const auto& p : audio)
    if (p.has_parent_path())
      for (auto& s : meeting_files::meeting_sidecar_paths(p.parent_path(), id)) out.push_back(std::move(s));
  for (const auto& p : audio)
    for (auto& d : meeting_files::derived_paths_for_wav(p)) {
      std::error_code ec;
      if (fs::exists(fs::symlink_status(d, ec))) out.push_back(std::move(d));
    }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::expected<Meeting, std::string> import_meeting(Database& db, const meetings::ParsedMeeting& parsed,
                                                   Instant started_at) {
  if (parsed.segments.empty()) return std::unexpected(std::string("an imported meeting needs at least one segment"));
  const double duration = parsed.duration_seconds;
  if (!std::isfinite(duration) || duration < 0 || duration > 172800)
    return std::unexpected(fmt::format(
        "an imported meeting's duration ({}s) is out of range; nothing was imported", duration_text(duration)));
  const std::string created = now_text();
  const auto ms = std::chrono::milliseconds(static_cast<std::int64_t>(std::round(duration * 1000.0)));
  using Duration = Instant::duration;
  if (started_at.time_since_epoch() > Duration::max() - std::chrono::duration_cast<Duration>(ms))
    return std::unexpected(std::string("an imported meeting's end time is out of range; nothing was imported"));
  const Instant ended_at = started_at + ms;
  const std::string id = base::timefmt::uuid_v4();

  auto stored = db.with_transaction([&](Connection& c) -> std::expected<void, std::string> {
    auto r = c.execute(
        "INSERT INTO meetings (id, title, source, kind, started_at, ended_at, duration_seconds, state, "
        "processed_through_seconds, audio_kept, mic_wav_path, summary, summary_model, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?7, 0, NULL, ?9, ?10, ?11)",
        id, parsed.title, "imported:otter", "unknown", format_dt(started_at), format_dt(ended_at), duration,
        "complete", nullptr, nullptr, created);
    if (!r) return std::unexpected(r.error());
    return insert_segments_tx(c, id, parsed.segments, created);
  });
  if (!stored) return std::unexpected(stored.error());
  auto back = get_meeting(db, id);
  if (!back) return std::unexpected(back.error());
  if (!*back) return std::unexpected(std::string("the imported meeting was not found after commit"));
  return std::move(**back);
}

std::expected<std::pair<Meeting, std::string>, std::string> meeting_markdown(Database& db, std::string_view id) {
  auto m = get_meeting(db, id);
  if (!m) return std::unexpected(m.error());
  if (!*m) return std::unexpected(fmt::format("no meeting {}", id));
  auto segments = segments_with_echo_flag(db, id, false);
  if (!segments) return std::unexpected(segments.error());
  std::string md = meetings::render_markdown(**m, *segments);
  return std::pair{std::move(**m), std::move(md)};
}

}  // namespace storage::db
