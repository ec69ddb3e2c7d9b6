#pragma once
// The small records the meeting side keeps about the user's setup (the notetaker
// checklist, the consent notice, the last system-audio setup run and the run of
// meetings whose system audio looked denied) and the statistics over all meetings.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "storage/db.h"
#include "storage/meeting_types.h"

namespace storage::db {

inline constexpr std::string_view kNotetakerSetupKey = "notetaker_setup_v1";
inline constexpr std::string_view kConsentAckKey = "meeting_consent_notice_ack_v1";
inline constexpr std::string_view kSystemAudioSetupKey = "meeting_system_audio_setup_ack_v1";
inline constexpr std::string_view kDenialStreakKey = "meeting_system_audio_denial_streak_v1";

// Whether the recording-consent notice still has to be shown.
struct MeetingConsent {
  bool should_show = true;
  std::optional<std::string> acknowledged_at;  // as stored
  bool blocks_recording = false;               // the notice never blocks recording
};
// {"shouldShow", "acknowledgedAt", "blocksRecording"}, in this order.
nlohmann::ordered_json to_json(const MeetingConsent& c);
// The twelve keys of the statistics in field order; absent values and floats that are
// not finite as null, instants in UTC ending in "Z".
nlohmann::ordered_json to_json(const meetings::MeetingStats& s);

// Never fails: nothing stored, or text that does not read, gives all four flags false.
meetings::NotetakerSetup notetaker_setup(Database& db);
// Stores all four flags and answers the record as now stored.
std::expected<meetings::NotetakerSetup, std::string> set_notetaker_setup(Database& db,
                                                                         const meetings::NotetakerSetup& setup);
// Stores the time of the first acknowledgement; later ones keep that first time.
std::expected<MeetingConsent, std::string> acknowledge_meeting_consent(Database& db);
// The consent state as stored, without writing.
MeetingConsent meeting_consent(Database& db);
// Replaces the last run's verdict with this one, stamped now, and answers it as stored.
std::expected<meetings::SystemAudioSetup, std::string> record_system_audio_setup(Database& db,
                                                                                 meetings::SetupVerdict verdict);
// Never fails: nothing stored, or anything but an unsigned 32-bit decimal (an optional
// "+", white space around), gives 0.
std::uint32_t system_audio_denial_streak(Database& db);
std::expected<void, std::string> set_system_audio_denial_streak(Database& db, std::uint32_t count);

// Figures over all meetings, read as one snapshot. The per-state counts, the segment
// count and the last-7-days count fall back to 0 one by one when their query fails.
std::expected<meetings::MeetingStats, std::string> meeting_stats(Database& db);

}  // namespace storage::db
