#pragma once
// The meeting records every meeting subsystem passes around: a meeting row as read back,
// its transcript segments, an imported transcript, the small setup records and the
// statistics of all meetings. Plain data with the few readers that turn stored text into
// them; the store and the pipeline both build on this without depending on each other.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace storage::meetings {

using Instant = std::chrono::system_clock::time_point;

enum class MeetingKind { virtual_, in_person, unknown };
// "virtual", "in_person", "unknown".
std::string_view kind_text(MeetingKind kind);
// "in_person" and "virtual" give those kinds; any other text gives unknown.
MeetingKind parse_kind(std::string_view text);

enum class MeetingState { recording, transcribing, summarizing, complete, failed, partial, waiting_for_model };
// The text kept in meetings.state.
std::string_view state_text(MeetingState state);
// None for a text that is no state.
std::optional<MeetingState> parse_state(std::string_view text);

struct Meeting {
  std::string id;
  std::string title;
  std::string source;
  std::string kind_stored;  // as stored; kind() reads it
  Instant started_at{};
  std::optional<Instant> ended_at;
  double duration_seconds = 0;
  std::string state;  // as stored; parse_state reads it
  std::optional<std::string> error;
  double processed_through_seconds = 0;
  bool audio_kept = false;
  std::optional<std::string> mic_wav_path;
  std::optional<std::string> sys_wav_path;
  std::optional<std::string> tap_rebuilds;
  std::optional<std::string> summary;
  std::optional<std::string> summary_model;
  Instant created_at{};
  std::int64_t segment_count = 0;
  std::optional<std::string> diagnostics;

  MeetingKind kind() const { return parse_kind(kind_stored); }
};

// A transcript segment as read back. Track 0 is the microphone, 1 the system audio.
struct MeetingSegment {
  std::string id;
  std::string meeting_id;
  double start_seconds = 0;
  double end_seconds = 0;
  std::string text;
  std::optional<double> confidence;
  Instant created_at{};
  std::int64_t track = 0;
  std::optional<std::int64_t> cluster_index;
};

// A segment to be written.
struct NewMeetingSegment {
  double start_seconds = 0;
  double end_seconds = 0;
  std::string text;
  std::optional<double> confidence;
  std::int64_t track = 0;
};

// An imported transcript: its title (kept as given), its segments and its length.
struct ParsedMeeting {
  std::string title;
  std::vector<NewMeetingSegment> segments;
  double duration_seconds = 0;
};

// Figures over all meetings, for the dashboard and the nudges.
struct MeetingStats {
  std::int64_t total_meetings = 0;
  std::int64_t meetings_last7 = 0;
  double total_seconds = 0;
  std::int64_t complete_meetings = 0;
  std::int64_t partial_meetings = 0;
  std::int64_t failed_meetings = 0;
  std::int64_t segments_indexed = 0;
  std::optional<Instant> first_meeting_at;
  std::optional<std::int64_t> days_to_first_meeting;
  std::optional<Instant> last_meeting_at;
  std::int64_t meetings_with_audio = 0;
  std::int64_t audio_retention_days = 7;
};

// Which first-run steps of meeting notes the user has done or dismissed.
struct NotetakerSetup {
  bool tour = false;
  bool calendar = false;
  bool import = false;
  bool dismissed = false;
  friend bool operator==(const NotetakerSetup&, const NotetakerSetup&) = default;

  // The compact stored form: {"tour":..,"calendar":..,"import":..,"dismissed":..}.
  std::string to_text() const;
  // Reads a stored object: absent keys are false, unknown keys ignored. A repeated key,
  // a value that is not a boolean or text that is not one JSON object gives none.
  static std::optional<NotetakerSetup> parse(std::string_view text);
  // parse, with nothing or unreadable text giving the all-false record.
  static NotetakerSetup from_row(const std::optional<std::string>& text);
};

enum class SetupVerdict { not_run, ran, granted, looks_denied, unavailable, failed };
std::string_view verdict_text(SetupVerdict verdict);

// The outcome of the last system-audio setup run, as shown to the user.
struct SystemAudioSetup {
  bool has_run = false;
  std::optional<std::string> last_run_at;
  SetupVerdict verdict = SetupVerdict::not_run;
  bool blocks_recording = false;
  friend bool operator==(const SystemAudioSetup&, const SystemAudioSetup&) = default;

  // Reads "<verdict word> <time>": nothing gives a setup that never ran; an unknown word
  // (even "not_run") counts as a run whose verdict is `ran`.
  static SystemAudioSetup from_row(const std::optional<std::string>& text);
};

// ---- JSON forms sent to the pages: keys in the order written, a number that is not
// finite written as null, times as UTC RFC 3339 text. ----------------------------------
nlohmann::ordered_json to_json(const Meeting& meeting);
nlohmann::ordered_json to_json(const MeetingSegment& segment);
nlohmann::ordered_json to_json(const SystemAudioSetup& setup);
nlohmann::ordered_json to_json(const NotetakerSetup& setup);

}  // namespace storage::meetings
