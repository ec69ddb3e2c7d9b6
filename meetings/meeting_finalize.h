#pragma once
// Turning a meeting journal into finished WAV tracks, at a normal stop and at launch
// for journals a crashed process left behind, and removing the journals of a meeting
// the user deletes (a tombstone when the journal is still being recorded, so a later
// crash cannot bring the deleted meeting back).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meetings/journal_types.h"

namespace meetings {

// One 16-bit WAV per track that produced audio, "{jid}.t{n}.wav" beside the marker,
// with every gap the index reveals filled by silence. None when no track produced
// audio; an error text leaves every file for the next attempt. The lock file is the
// caller's. Paths the marker names are used only as files of this journal beside it.
std::expected<std::optional<FinalizedMeeting>, std::string> finalize_meeting_marker(const std::filesystem::path& marker);

// At launch: finalizes every journal in `folder` whose lock no live process holds.
std::vector<FinalizedMeeting> recover_orphaned_meetings(const std::filesystem::path& folder);

// Removes the journals bound to `meeting_id`; one still being recorded is left and
// tombstoned instead. Answers the journal ids whose files were removed.
std::vector<std::string> remove_journals_bound_to(const std::filesystem::path& folder, std::string_view meeting_id);

}  // namespace meetings
