#include "storage/meeting_segments.h"

#include <cmath>

#include <fmt/format.h>

#include "base/timefmt.h"
#include "storage/typed_row.h"

namespace storage::db {

using meetings::MeetingSegment;

std::expected<MeetingSegment, std::string> map_segment(const Statement& row) {
  using typed::take;
  MeetingSegment s;
  std::string err, created;
  take(typed::text(row, 0), s.id, err);
  take(typed::text(row, 1), s.meeting_id, err);
  take(typed::real(row, 2), s.start_seconds, err);
  take(typed::real(row, 3), s.end_seconds, err);
  take(typed::text(row, 4), s.text, err);
  take(typed::opt_real(row, 5), s.confidence, err);
  take(typed::text(row, 6), created, err);
  take(typed::int64(row, 7), s.track, err);
  take(typed::opt_int64(row, 8), s.cluster_index, err);
  if (!err.empty()) return std::unexpected(err);
  s.created_at = parse_dt(std::move(created));
  return s;
}

std::expected<void, std::string> insert_segments_tx(Connection& c, std::string_view meeting_id,
                                                    std::span<const meetings::NewMeetingSegment> segments,
                                                    const std::string& created_at) {
  auto st = c.prepare(
      "INSERT INTO meeting_segments (id, meeting_id, start_seconds, end_seconds, text, confidence, created_at, "
      "track) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  if (!st) return std::unexpected(st.error());
  for (const auto& s : segments) {
    st->reset();
    if (auto b = st->bind(base::timefmt::uuid_v4(), meeting_id, s.start_seconds, s.end_seconds, s.text, s.confidence,
                          created_at, s.track);
        !b)
      return std::unexpected(b.error());
    if (auto r = st->run(); !r) return std::unexpected(r.error());
  }
  return {};
}

std::expected<std::int64_t, std::string> append_meeting_segments(
    Database& db, std::string_view meeting_id, std::span<const meetings::NewMeetingSegment> segments) {
  if (segments.empty()) return 0;
  return db.with_transaction([&](Connection& c) -> std::expected<std::int64_t, std::string> {
    if (auto r = insert_segments_tx(c, meeting_id, segments, now_text()); !r) return std::unexpected(r.error());
    return static_cast<std::int64_t>(segments.size());
  });
}

std::expected<std::int64_t, std::string> delete_meeting_segments_from(Database& db, std::string_view meeting_id,
                                                                      std::int64_t track, double from_seconds) {
  // A segment stored at the resume point may read back a rounding error below it.
  const double cutoff = (std::isnan(from_seconds) || from_seconds < 0 ? 0.0 : from_seconds) - 1e-6;
  return db.with_conn([&](Connection& c) {
    return c.execute("DELETE FROM meeting_segments WHERE meeting_id = ?1 AND track = ?2 AND start_seconds >= ?3",
                     meeting_id, track, cutoff);
  });
}

std::expected<std::vector<MeetingSegment>, std::string> segments_with_echo_flag(Database& db,
                                                                                std::string_view meeting_id,
                                                                                bool echo) {
  return db.with_conn([&](Connection& c) -> std::expected<std::vector<MeetingSegment>, std::string> {
    return typed::read_all(c,
                           fmt::format("SELECT {} FROM meeting_segments WHERE meeting_id = ?1 AND "
                                       "suppressed_as_echo = ?2 ORDER BY start_seconds ASC, track ASC, created_at ASC",
                                       kSegmentColumns),
                           map_segment, meeting_id, echo);
  });
}

std::expected<bool, std::string> mark_segment_suppressed_as_echo(Database& db, std::string_view meeting_id,
                                                                 std::string_view segment_id) {
  auto changed = db.with_conn([&](Connection& c) {
    return c.execute("UPDATE meeting_segments SET suppressed_as_echo = 1 WHERE meeting_id = ?1 AND id = ?2",
                     meeting_id, segment_id);
  });
  if (!changed) return std::unexpected(changed.error());
  return *changed == 1;
}

std::expected<std::string, std::string> split_segment_echo(Database& db, std::string_view meeting_id,
                                                           std::string_view segment_id, std::string_view kept_text,
                                                           std::string_view echo_text) {
  return db.with_transaction([&](Connection& c) -> std::expected<std::string, std::string> {
    std::string new_id = base::timefmt::uuid_v4();
    auto copied = c.execute(
        "INSERT INTO meeting_segments (id, meeting_id, start_seconds, end_seconds, text, confidence, created_at, "
        "track, cluster_index, suppressed_as_echo) "
        "SELECT ?1, meeting_id, start_seconds, end_seconds, ?2, confidence, created_at, track, cluster_index, 1 "
        "FROM meeting_segments WHERE meeting_id = ?3 AND id = ?4",
        new_id, echo_text, meeting_id, segment_id);
    if (!copied) return std::unexpected(copied.error());
    if (*copied != 1) return std::unexpected(fmt::format("no segment {} in meeting {}", segment_id, meeting_id));
    auto kept = c.execute("UPDATE meeting_segments SET text = ?1 WHERE meeting_id = ?2 AND id = ?3", kept_text,
                          meeting_id, segment_id);
    if (!kept) return std::unexpected(kept.error());
    return new_id;
  });
}

}  // namespace storage::db
