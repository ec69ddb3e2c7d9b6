#pragma once
// The store's side of keeping meeting audio within its retention: forgetting the track
// paths of meetings whose audio outlived its window (or, for meetings never
// transcribed, went over a byte budget) and answering them so the caller deletes the
// files. Rows, transcripts and notes stay; a meeting still recording is never touched.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.h"

namespace storage::db {

// How long audio is kept: transcribed meetings 7 days, untranscribed ones 30 days or
// until they go over the budget.
inline constexpr std::chrono::seconds kTranscribedAudioRetention{604800};
inline constexpr std::chrono::seconds kUntranscribedAudioRetention{2592000};
inline constexpr std::uint64_t kUntranscribedAudioBudget = 5368709120ull;  // 5 GiB

// A meeting whose audio paths a purge cleared: microphone first, then system.
struct PurgedMeetingAudio {
  std::string id;
  std::vector<std::filesystem::path> paths;
  friend bool operator==(const PurgedMeetingAudio&, const PurgedMeetingAudio&) = default;
};

// Forgets the meeting's audio paths on the caller's open transaction.
std::expected<void, std::string> clear_meeting_audio(Connection& c, std::string_view id);

// Complete meetings with at least one segment, started before `cutoff`.
std::expected<std::vector<PurgedMeetingAudio>, std::string> purge_transcribed_meeting_audio(Database& db,
                                                                                            Instant cutoff);
// Every other meeting with audio that is not recording, oldest first: each started
// before `cutoff`, then newer ones while the audio of this class on disk is over
// `budget_bytes`.
std::expected<std::vector<PurgedMeetingAudio>, std::string> purge_untranscribed_meeting_audio(
    Database& db, Instant cutoff, std::uint64_t budget_bytes);

}  // namespace storage::db
