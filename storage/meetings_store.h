#pragma once
// The meetings table: a row per recorded or imported meeting, created when recording
// starts, stamped when the capture ends, moved through its states by the pipeline and
// the notes, listed and searched for the pages, renamed, deleted and imported.
//
// Each operation takes the store's lock through the handle for its whole run. Setters
// do not check that the meeting exists: an unknown id changes nothing and succeeds.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/db.h"
#include "storage/meeting_types.h"

namespace storage::db {

// The columns every read of whole meetings selects from `meetings` aliased m, in the
// order map_meeting reads them; the segment count counts echo-marked segments too.
inline constexpr std::string_view kMeetingColumns =
    "m.id, m.title, m.source, m.started_at, m.ended_at, m.duration_seconds, m.state, m.error, "
    "m.processed_through_seconds, m.audio_kept, m.mic_wav_path, m.summary, m.summary_model, m.created_at, "
    "(SELECT COUNT(*) FROM meeting_segments s WHERE s.meeting_id = m.id), m.diagnostics, m.sys_wav_path, "
    "m.tap_rebuilds, m.kind";

// Reads one row of kMeetingColumns. A value of the wrong type fails the read with a
// conversion error naming the column; a time that does not parse reads as now.
std::expected<meetings::Meeting, std::string> map_meeting(const Statement& row);

// A path as stored text: bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// A meeting that starts recording now: the title trimmed ("Meeting" when blank), the
// source as given. Answers the record as written.
std::expected<meetings::Meeting, std::string> create_meeting_with_kind(Database& db, std::string_view title,
                                                                       std::string_view source,
                                                                       meetings::MeetingKind kind);
// Stamps the end of the capture now, with the duration (never below 0) and the
// microphone file; audio_kept follows whether there is one.
std::expected<void, std::string> finish_meeting(Database& db, std::string_view id, double duration_seconds,
                                                const std::optional<std::filesystem::path>& mic_path);
std::expected<void, std::string> set_meeting_sys_wav_path(Database& db, std::string_view id,
                                                          const std::optional<std::filesystem::path>& path);
std::expected<void, std::string> set_meeting_tap_rebuilds(Database& db, std::string_view id, std::string_view text);
std::expected<void, std::string> set_meeting_diagnostics(Database& db, std::string_view id, std::string_view text);
std::expected<void, std::string> set_meeting_asr_model(Database& db, std::string_view id, std::string_view model);
// Writes the state and its error sentence together; none clears the error.
std::expected<void, std::string> set_meeting_state(Database& db, std::string_view id, meetings::MeetingState state,
                                                   const std::optional<std::string>& error);
// Raises the resume anchor to `seconds`; never lowers it (negative and not-a-number
// count as 0), so a chunk recorded late or twice cannot move the resume point back.
std::expected<void, std::string> set_meeting_progress(Database& db, std::string_view id, double seconds);
std::expected<void, std::string> set_meeting_summary(Database& db, std::string_view id, std::string_view summary,
                                                     const std::optional<std::string>& model);
// None when the meeting does not exist or has no model recorded.
std::expected<std::optional<std::string>, std::string> meeting_asr_model(Database& db, std::string_view id);

std::expected<std::optional<meetings::Meeting>, std::string> get_meeting(Database& db, std::string_view id);
// Newest first (by started_at), at most `limit` (negative: no limit). A non-blank query
// finds meetings whose title or notes hold it, or with a transcript segment not marked
// as echo that has a word starting with each query word; when the full-text index
// cannot answer, a plain substring match of the segments answers instead.
std::expected<std::vector<meetings::Meeting>, std::string> list_meetings(Database& db, std::int64_t limit,
                                                                         std::optional<std::string_view> query);
// Trimmed; a blank title fails with "a meeting needs a title" and changes nothing.
std::expected<void, std::string> rename_meeting(Database& db, std::string_view id, std::string_view title);
// Deletes the meeting and its segments in one transaction, then truncates the
// write-ahead log so the deleted text leaves it at once. Answers the meeting's audio
// paths (microphone, then system); an unknown id deletes nothing and answers none.
std::expected<std::vector<std::filesystem::path>, std::string> delete_meeting(Database& db, std::string_view id);
// Every file that goes with a meeting whose audio was at `audio`: those paths, the
// sidecars and ledgers in their folders, and the existing files derived from each
// track. Sorted, without duplicates.
std::vector<std::filesystem::path> meeting_files(std::string_view id, const std::vector<std::filesystem::path>& audio);

// Stores an imported transcript as one complete meeting without audio, all in one
// transaction, and answers it as read back. Refuses, before writing anything, a
// transcript without segments and a duration that is not within 0..48 hours.
std::expected<meetings::Meeting, std::string> import_meeting(Database& db, const meetings::ParsedMeeting& parsed,
                                                             Instant started_at);
// The meeting and its Markdown text (transcript without echo); an unknown id fails
// with "no meeting {id}".
std::expected<std::pair<meetings::Meeting, std::string>, std::string> meeting_markdown(Database& db,
                                                                                       std::string_view id);

}  // namespace storage::db
