#pragma once
// Keeping meeting audio within its retention: the store forgets the track paths of
// meetings whose audio outlived its window (or, for meetings never transcribed, went
// over the byte budget), then the tracks go from disk together with everything derived
// from them and the meeting's ledgers. Transcripts and rows stay. The periodic hygiene
// pass runs the sweep on its own thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/db.h"
#include "storage/meeting_retention.h"

namespace support::retention {

struct MeetingAudioSweep {
  std::vector<storage::db::PurgedMeetingAudio> transcribed;    // complete with segments, older than 7 days
  std::vector<storage::db::PurgedMeetingAudio> untranscribed;  // older than 30 days, or over the budget
  std::vector<std::filesystem::path> removed;         // every file deleted, in the order it went
};

// Purges transcribed audio, then untranscribed audio, and deletes the files of both.
// Only a store failure of the transcribed purge is an error (nothing is deleted then);
// a failure of the untranscribed purge is reported and counts as nothing purged, and a
// file that cannot be deleted is reported and skipped. Files are deleted only inside
// `meetings_folder`, whatever a row names.
std::expected<MeetingAudioSweep, std::string> sweep_meeting_audio(storage::db::Database& db, storage::db::Instant now,
                                                                  std::uint64_t budget_bytes,
                                                                  const std::filesystem::path& meetings_folder);
// The same inside the process's meetings folder.
std::expected<MeetingAudioSweep, std::string> sweep_meeting_audio(storage::db::Database& db, storage::db::Instant now,
                                                                  std::uint64_t budget_bytes);

// Deletes the tracks of each purged meeting, the sidecars and ledgers in their folders
// and the files derived from them, appending every deleted path to `removed`. A file
// already gone is skipped quietly; any other failure is reported and the rest goes on.
void unlink_purged_meeting_audio(const std::vector<storage::db::PurgedMeetingAudio>& purged,
                                 std::vector<std::filesystem::path>& removed,
                                 const std::filesystem::path& meetings_folder);

}  // namespace support::retention
