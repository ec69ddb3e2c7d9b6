#pragma once
// How the meeting controller captures a meeting without knowing how: `CaptureEngine`
// starts a capture, `ActiveCapture` is the running one. The session engine runs a
// meeting session with the microphone and, when the meeting kind and the stored
// system-audio set-up allow, the system-audio tap; at stop it judges what the tap saw
// about the permission to record system audio and explains what the meeting lacks.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meetings/journal_types.h"
#include "meetings/meeting_session.h"
#include "storage/meeting_types.h"

namespace storage::db { class Database; }

namespace meetings::meeting_control {

// The source of the notice the meeting status shows about system audio.
using NoticeSource = std::shared_ptr<std::function<std::optional<std::string>()>>;

struct CaptureOutcome {
  std::vector<meetings::TrackRate> track_rates;
  std::optional<std::string> mic_wav;
  std::optional<std::string> sys_wav;
  std::optional<std::string> tap_rebuilds;  // JSON text of the tap's rebuild record
  std::optional<std::string> message;       // the meeting's notes for the user, "; "-joined
  double seconds = 0;
  bool ended_early = false;
};

class ActiveCapture {
 public:
  virtual ~ActiveCapture() = default;
  virtual double seconds() const = 0;
  virtual NoticeSource system_audio_probe() const = 0;
  virtual void bind_row(std::string_view meeting_id) = 0;
  virtual std::expected<CaptureOutcome, std::string> stop() = 0;
  // The capture's input re-tunes so far (the diagnostics keep them).
  virtual std::vector<meetings::InputRetune> input_retunes() const { return {}; }
};

class CaptureEngine {
 public:
  virtual ~CaptureEngine() = default;
  virtual std::expected<std::unique_ptr<ActiveCapture>, std::string> start(const std::filesystem::path& meetings_folder,
                                                                           storage::meetings::MeetingKind kind) = 0;
};

// Hours, minutes and seconds of `seconds` rounded down, "01:02:05"; hours are not capped,
// and a negative or non-finite value reads "00:00:00".
std::string elapsed_label(double seconds);

// ---- Fixed texts ---------------------------------------------------------------------
inline constexpr std::string_view kNoteRunSetup =
    "Recording your microphone only. Run “Set up meeting recording” in Settings once to include the other people on "
    "the call.";
inline constexpr std::string_view kNoteOsTooOld =
    "System audio capture requires a sound server whose output monitor Murmel can read (PulseAudio, or PipeWire's PulseAudio server)";
inline constexpr std::string_view kNoteLastTwoDenied =
    "No system audio was captured in the last 2 meetings while other apps were playing sound. That usually means "
    "the sound server has not let Murmel read the monitor of your default output, and it will not ask — check that "
    "output in your desktop's Sound settings (or in pavucontrol), then start a new meeting.";
inline constexpr std::string_view kNoteTapFailed =
    "Recording your microphone only — Murmel could not open a system-audio tap the last time it tried. Run “Set up "
    "meeting recording” in Settings again.";
inline constexpr std::string_view kUnconfirmedWhilePlaying =
    "Couldn't confirm system audio: none was captured in this meeting while another app was playing sound. One "
    "meeting is not enough to say why.";
inline constexpr std::string_view kUnconfirmedNoOutput =
    "Couldn't confirm system audio: none was captured in this meeting, and no other app was seen playing sound.";
inline constexpr std::string_view kUnconfirmedNoReadings =
    "Couldn't confirm system audio: none was captured in this meeting, and this computer could not report which apps were "
    "playing sound.";
inline constexpr std::string_view kEndedEarly = "the recording ended early — part of this meeting is missing";
inline constexpr std::string_view kNoAudio = "no audio reached disk for this meeting";
inline constexpr std::string_view kAlreadyStopped = "the meeting capture was already stopped";

// The user text of a tap watchdog verdict ("permission_likely_denied",
// "no_system_audio_observed", "ghost_tap_unrecovered"); none for another word.
std::optional<std::string_view> verdict_message(std::string_view verdict_word);
// "{label} of audio never reached disk and was spliced as silence".
std::string spliced_message(std::uint64_t spliced_samples);

// The start-time decision about system audio.
struct SystemAudioPlan {
  enum class Mode { capture, capture_with_warning, microphone_only, in_person };
  Mode mode = Mode::microphone_only;
  std::string note;  // empty: none
};
// From the kind, whether this system can capture system audio, and the stored set-up.
SystemAudioPlan plan_system_audio(storage::meetings::MeetingKind kind, bool gate_open,
                                  const storage::meetings::SystemAudioSetup& setup);

// What the tap suggests about the permission to record system audio.
enum class TapPermission { Unknown, Granted, LooksDenied };
// "Unknown", "Granted", "LooksDenied".
std::string_view permission_name(TapPermission p);

// An open system-audio tap as the capture engine uses it.
class SystemAudioTap {
 public:
  virtual ~SystemAudioTap() = default;
  virtual std::uint32_t sample_rate() const = 0;
  virtual std::uint16_t channels() const = 0;
  // Adds the tap's liveness to the session's environment and its ghost check to the
  // session's watchdog.
  virtual void attach(meetings::SessionConfig& config) = 0;
  // Starts moving tap audio into track 1 of the live capture.
  virtual void start_pump() = 0;
  // Stops the pump after one last pass and tears the tap down.
  virtual void finish_pump() = 0;
  virtual TapPermission permission() const = 0;
  // Whole seconds other applications were seen playing, and activity samples taken.
  virtual std::uint64_t other_output_seconds() const = 0;
  virtual std::uint32_t activity_samples() const = 0;
  // The stored JSON text of the session's tap rebuild record.
  virtual std::string rebuild_json(const meetings::TapRebuildLog& log) const = 0;
};
using TapOpener = std::function<std::expected<std::shared_ptr<SystemAudioTap>, std::string>()>;

// What the session engine needs from the process; each has the machine's default.
struct SessionEngineDeps {
  std::shared_ptr<storage::db::Database> db;
  // Holds the warm microphone stream for the meeting and answers its format.
  std::function<std::expected<std::pair<std::uint32_t, std::uint16_t>, std::string>()> hold_microphone;
  std::function<void()> release_microphone;
  // The stream the session holds for its life (the warm microphone by default).
  std::shared_ptr<meetings::CaptureStream> stream;
  std::function<std::shared_ptr<meetings::CaptureEnv>(const std::filesystem::path& folder)> environment;
  // True when this system can capture system audio at all.
  std::function<bool()> system_audio_gate;
  // Opens the tap; none here means no tap can be opened.
  TapOpener open_tap;
  // Last touches to the session's configuration (tests shorten the watchdog).
  std::function<void(meetings::SessionConfig&)> configure;
  // The product name in a user sentence replaced by the running copy's name.
  std::function<std::string(std::string_view)> named;
};

class SessionEngine final : public CaptureEngine {
 public:
  explicit SessionEngine(SessionEngineDeps deps);
  std::expected<std::unique_ptr<ActiveCapture>, std::string> start(const std::filesystem::path& meetings_folder,
                                                                   storage::meetings::MeetingKind kind) override;

 private:
  SessionEngineDeps deps_;
};

// The set-up run's answer from the short-lived probe tap.
struct PrewarmProbe {
  bool opened = false;
  bool heard = false;
  std::optional<std::string> error;  // why it did not open, when known
};
// The system-audio set-up run: unavailable without the gate; granted when the probe
// heard sound (the observation flag is set and the permission watcher poked), ran when
// it opened but heard nothing, failed when it did not open.
storage::meetings::SetupVerdict prewarm_system_audio(bool gate_open, const std::function<PrewarmProbe()>& probe,
                                                     const std::function<void()>& poke_watcher);

}  // namespace meetings::meeting_control
