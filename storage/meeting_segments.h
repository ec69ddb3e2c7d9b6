#pragma once
// A meeting's transcript: timed segments per track (0 microphone, 1 system audio),
// appended per transcribed chunk, cut from a resume point when a track is transcribed
// again, and marked as echo where the microphone only repeated the far side. Marked
// segments stay stored but leave the transcript, the notes, the export and the search.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.h"
#include "storage/meeting_types.h"

namespace storage::db {

// The segment columns in the order map_segment reads them.
inline constexpr std::string_view kSegmentColumns =
    "id, meeting_id, start_seconds, end_seconds, text, confidence, created_at, track, cluster_index";

// Reads one row of kSegmentColumns; a value of the wrong type fails the read.
std::expected<meetings::MeetingSegment, std::string> map_segment(const Statement& row);

// Inserts the segments on the caller's open transaction, each with a fresh id and
// `created_at`.
std::expected<void, std::string> insert_segments_tx(Connection& c, std::string_view meeting_id,
                                                    std::span<const meetings::NewMeetingSegment> segments,
                                                    const std::string& created_at);

// All or nothing; every segment of one call carries the same created_at. Answers how
// many were written (0 for none, without touching the store).
std::expected<std::int64_t, std::string> append_meeting_segments(Database& db, std::string_view meeting_id,
                                                                 std::span<const meetings::NewMeetingSegment> segments);
// Deletes the track's segments starting at or after `from_seconds` (a start a rounding
// error below it included; negative or not-a-number means the whole track). Answers
// how many went.
std::expected<std::int64_t, std::string> delete_meeting_segments_from(Database& db, std::string_view meeting_id,
                                                                      std::int64_t track, double from_seconds);
// The meeting's segments with the echo mark `echo`, in transcript order: start, then
// track (microphone first), then created_at.
std::expected<std::vector<meetings::MeetingSegment>, std::string> segments_with_echo_flag(Database& db,
                                                                                          std::string_view meeting_id,
                                                                                          bool echo);
// True when the segment was found in that meeting and marked.
std::expected<bool, std::string> mark_segment_suppressed_as_echo(Database& db, std::string_view meeting_id,
                                                                 std::string_view segment_id);
// Splits a segment in two with the same span: it keeps `kept_text`, and a new marked
// copy holds `echo_text`. Answers the new segment's id; a segment not in that meeting
// fails with "no segment {} in meeting {}" and changes nothing.
std::expected<std::string, std::string> split_segment_echo(Database& db, std::string_view meeting_id,
                                                           std::string_view segment_id, std::string_view kept_text,
                                                           std::string_view echo_text);

}  // namespace storage::db
