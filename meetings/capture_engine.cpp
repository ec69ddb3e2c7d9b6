#include "meetings/capture_engine.h"

#include <cmath>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "audio/capture_worker.h"
#include "base/logging.h"
#include "permissions/naming.h"
#include "permissions/report.h"
#include "storage/meeting_setup.h"

namespace meetings::meeting_control {
namespace {

constexpr std::string_view kTarget = "murmel::meeting_control";

using storage::meetings::SetupVerdict;

// The rebuild record keeps its verdict as a word or as a code, depending on how it
// was stored; both read as the same word here.
template <class V>
std::string verdict_word(const V& v) {
  if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    return std::string(std::string_view(v));
  } else {
    switch (static_cast<int>(v)) {
      case 0: return "permission_likely_denied";
      case 1: return "no_system_audio_observed";
      case 2: return "ghost_tap_unrecovered";
    }
    return "";
  }
}

std::optional<std::string> log_verdict_message(const meetings::TapRebuildLog& log) {
  if (!log.verdict) return std::nullopt;
  auto m = verdict_message(verdict_word(*log.verdict));
  if (!m) return std::nullopt;
  return std::string(*m);
}

std::string join(const std::vector<std::string>& notes) {
  std::string out;
  for (const auto& n : notes) {
    if (!out.empty()) out += "; ";
    out += n;
  }
  return out;
}

class SessionCapture final : public ActiveCapture {
 public:
  SessionCapture(std::shared_ptr<meetings::MeetingSession> session, std::optional<std::string> note,
                 std::shared_ptr<SystemAudioTap> tap, std::shared_ptr<storage::db::Database> db,
                 std::function<std::string(std::string_view)> named)
      : session_(std::move(session)),
        note_(std::move(note)),
        tap_(std::move(tap)),
        db_(std::move(db)),
        named_(std::move(named)) {}

  ~SessionCapture() override {
    // A capture dropped without a stop (a start that failed after it) still ends its
    // pump before its session, so the tap is torn down first.
    if (tap_) tap_->finish_pump();
  }

  double seconds() const override {
    if (!session_) return 0;
    return std::chrono::duration<double>(session_->capture()->elapsed()).count();
  }

  NoticeSource system_audio_probe() const override {
    if (!session_) return nullptr;
    std::weak_ptr<meetings::MeetingSession> weak = session_;
    return std::make_shared<std::function<std::optional<std::string>()>>(
        [weak, note = note_]() -> std::optional<std::string> {
          if (auto s = weak.lock())
            if (auto m = log_verdict_message(s->tap_rebuild_log())) return m;
          return note;
        });
  }

  void bind_row(std::string_view meeting_id) override {
    if (!session_) return;
    if (auto r = session_->capture()->bind_row(meeting_id); !r)
      base::logging::warn(kTarget, "meeting {}: journal row binding not written ({})", meeting_id, r.error());
  }

  std::vector<meetings::InputRetune> input_retunes() const override {
    if (!session_) return {};
    return session_->capture()->input_retunes();
  }

  std::expected<CaptureOutcome, std::string> stop() override {
    std::vector<std::string> notes;
    if (tap_) {
      tap_->finish_pump();
      judge_tap(notes);
      tap_.reset();
    } else if (note_) {
      notes.push_back(*note_);
    }
    if (!session_) return std::unexpected(std::string(kAlreadyStopped));
    auto session = std::move(session_);
    const auto reason = session->stop_reason();
    CaptureOutcome out;
    const auto log = session->tap_rebuild_log();
    if (auto m = log_verdict_message(log)) notes = {*m};
    if ((!log.attempts.empty() || log.verdict) && rebuild_json_) out.tap_rebuilds = rebuild_json_(log);

    auto done = session->finish();
    if (!done) {
      out.message = std::string(kNoAudio);
      out.ended_early = true;
      return out;
    }
    if (reason)
      notes.push_back(fmt::format("stopped early: {}", reason->message()));
    else if (done->state != meetings::JournalState::complete)
      notes.emplace_back(kEndedEarly);
    if (done->spliced_samples > 0) notes.push_back(spliced_message(done->spliced_samples));
    for (std::size_t i = 0; i < done->tracks.size() && i < done->track_indices.size(); ++i) {
      if (done->track_indices[i] == 0 && !out.mic_wav) out.mic_wav = done->tracks[i].string();
      if (done->track_indices[i] == 1 && !out.sys_wav) out.sys_wav = done->tracks[i].string();
    }
    if (!notes.empty()) out.message = join(notes);
    out.seconds = done->seconds;
    out.track_rates = done->rates;
    out.ended_early = done->state != meetings::JournalState::complete;
    return out;
  }

  void set_rebuild_json(std::function<std::string(const meetings::TapRebuildLog&)> f) { rebuild_json_ = std::move(f); }

 private:
  void judge_tap(std::vector<std::string>& notes) {
    const auto permission = tap_->permission();
    const auto output = tap_->other_output_seconds();
    std::uint32_t streak = 0;
    std::optional<SetupVerdict> verdict;
    bool escalate = false;
    if (db_) {
      switch (permission) {
        case TapPermission::Granted:
          verdict = SetupVerdict::granted;
          break;
        case TapPermission::Unknown:
          break;
        case TapPermission::LooksDenied: {
          const auto stored = storage::db::system_audio_denial_streak(*db_);
          streak = stored == std::numeric_limits<std::uint32_t>::max() ? stored : stored + 1;
          if (streak > 1) {
            verdict = SetupVerdict::looks_denied;
            escalate = true;
          }
          break;
        }
      }
      if (auto w = storage::db::set_system_audio_denial_streak(*db_, streak); !w)
        base::logging::warn(kTarget, "could not record the system-audio denial streak: {}", w.error());
      if (verdict)
        if (auto w = storage::db::record_system_audio_setup(*db_, *verdict); !w)
          base::logging::warn(kTarget, "could not record the system-audio setup verdict: {}", w.error());
    }
    base::logging::info(kTarget, "meeting system audio: verdict {}, output ran {}s, streak {}, wrote {}",
                        permission_name(permission), output, streak,
                        verdict ? storage::meetings::verdict_text(*verdict) : std::string_view("none"));
    if (permission == TapPermission::Granted) {
      permissions::AUDIO_CAPTURE_OBSERVED.store(1);
    } else if (escalate) {
      permissions::AUDIO_CAPTURE_OBSERVED.store(2);
      notes.push_back(named_(kNoteLastTwoDenied));
    } else if (output != 0) {
      notes.emplace_back(kUnconfirmedWhilePlaying);
    } else if (tap_->activity_samples() > 0) {
      notes.emplace_back(kUnconfirmedNoOutput);
    } else {
      notes.emplace_back(kUnconfirmedNoReadings);
    }
  }

  std::shared_ptr<meetings::MeetingSession> session_;
  std::optional<std::string> note_;
  std::shared_ptr<SystemAudioTap> tap_;
  std::shared_ptr<storage::db::Database> db_;
  std::function<std::string(std::string_view)> named_;
  std::function<std::string(const meetings::TapRebuildLog&)> rebuild_json_;
};

}  // namespace

std::string elapsed_label(double seconds) {
  const std::uint64_t n =
      std::isfinite(seconds) && seconds > 0 ? static_cast<std::uint64_t>(std::floor(std::min(seconds, 1e18))) : 0;
  return fmt::format("{:02}:{:02}:{:02}", n / 3600, (n % 3600) / 60, n % 60);
}

std::optional<std::string_view> verdict_message(std::string_view word) {
  if (word == "permission_likely_denied")
    return "System audio was never captured — it looks like permission is off. Your microphone track is still "
           "recording.";
  if (word == "no_system_audio_observed")
    return "No system audio was playing during this meeting, so there was nothing to capture. Your microphone track "
           "is still recording.";
  if (word == "ghost_tap_unrecovered")
    return "System audio stopped coming through and could not be restarted. Your microphone track is still "
           "recording.";
  return std::nullopt;
}

std::string spliced_message(std::uint64_t spliced_samples) {
  return fmt::format("{} of audio never reached disk and was spliced as silence",
                     elapsed_label(static_cast<double>(spliced_samples) / meetings::kMeetingRate));
}

SystemAudioPlan plan_system_audio(storage::meetings::MeetingKind kind, bool gate_open,
                                  const storage::meetings::SystemAudioSetup& setup) {
  using Mode = SystemAudioPlan::Mode;
  if (kind == storage::meetings::MeetingKind::in_person) return {Mode::in_person, ""};
  if (!gate_open) return {Mode::microphone_only, std::string(kNoteOsTooOld)};
  switch (setup.verdict) {
    case SetupVerdict::ran:
    case SetupVerdict::granted:
    case SetupVerdict::failed: return {Mode::capture, ""};
    case SetupVerdict::not_run:
    case SetupVerdict::unavailable: return {Mode::microphone_only, std::string(kNoteRunSetup)};
    case SetupVerdict::looks_denied: return {Mode::capture_with_warning, std::string(kNoteLastTwoDenied)};
  }
  return {Mode::microphone_only, std::string(kNoteRunSetup)};
}

std::string_view permission_name(TapPermission p) {
  switch (p) {
    case TapPermission::Unknown: return "Unknown";
    case TapPermission::Granted: return "Granted";
    case TapPermission::LooksDenied: return "LooksDenied";
  }
  return "Unknown";
}

SessionEngine::SessionEngine(SessionEngineDeps deps) : deps_(std::move(deps)) {
  if (!deps_.hold_microphone)
    deps_.hold_microphone = []() -> std::expected<std::pair<std::uint32_t, std::uint16_t>, std::string> {
      auto f = audio::record::hold_stream_for_meeting();
      if (!f) return std::unexpected(f.error());
      return std::pair(f->sample_rate, f->channels);
    };
  if (!deps_.release_microphone)
    deps_.release_microphone = [] { (void)audio::record::dispatch(audio::record::ReleaseCmd{}); };
  if (!deps_.stream) deps_.stream = std::make_shared<meetings::MicStream>();
  if (!deps_.environment)
    deps_.environment = [](const std::filesystem::path& folder) -> std::shared_ptr<meetings::CaptureEnv> {
      return meetings::SystemEnv::this_mac(folder);
    };
  if (!deps_.named) deps_.named = [](std::string_view t) { return permissions::named(t); };
}

std::expected<std::unique_ptr<ActiveCapture>, std::string> SessionEngine::start(
    const std::filesystem::path& meetings_folder, storage::meetings::MeetingKind kind) {
  using Mode = SystemAudioPlan::Mode;
  auto format = deps_.hold_microphone();
  if (!format) return std::unexpected(format.error());

  const bool gate = deps_.system_audio_gate && deps_.system_audio_gate();
  const auto setup =
      deps_.db ? storage::meetings::SystemAudioSetup::from_row(deps_.db->setting_get(storage::db::kSystemAudioSetupKey))
               : storage::meetings::SystemAudioSetup{};
  auto plan = plan_system_audio(kind, gate, setup);

  std::shared_ptr<SystemAudioTap> tap;
  if (plan.mode == Mode::capture || plan.mode == Mode::capture_with_warning) {
    auto opened = deps_.open_tap ? deps_.open_tap()
                                 : std::expected<std::shared_ptr<SystemAudioTap>, std::string>(std::unexpected(
                                       std::string("system-audio capture is not available in this build")));
    if (opened && *opened) {
      tap = std::move(*opened);
    } else {
      base::logging::warn(kTarget, "meeting system-audio tap could not open ({}) — mic only",
                          opened ? std::string("no tap") : opened.error());
      if (deps_.db)
        if (auto w = storage::db::record_system_audio_setup(*deps_.db, SetupVerdict::failed); !w)
          base::logging::warn(kTarget, "could not record the system-audio setup verdict: {}", w.error());
      plan = {Mode::microphone_only, std::string(kNoteTapFailed)};
    }
  }

  const std::uint32_t rate = std::max<std::uint32_t>(format->first, 1);
  const std::uint16_t channels = std::max<std::uint16_t>(format->second, 1);
  auto config = meetings::SessionConfig::make(meetings_folder, rate, channels);
  config.stream = deps_.stream;
  config.environment = deps_.environment(meetings_folder);
  config.kind = kind;
  if (tap) {
    config.tracks = 2;
    tap->attach(config);
  }
  if (deps_.configure) deps_.configure(config);
  auto session = meetings::MeetingSession::start(std::move(config));
  if (!session) {
    if (tap) tap->finish_pump();
    deps_.release_microphone();
    return std::unexpected(session.error().message());
  }
  std::shared_ptr<meetings::MeetingSession> live = std::move(*session);
  if (tap) {
    live->capture()->retune_track(1, tap->sample_rate(), tap->channels());
    tap->start_pump();
  }
  std::optional<std::string> note;
  if (plan.mode == Mode::capture_with_warning || plan.mode == Mode::microphone_only) note = deps_.named(plan.note);
  auto capture = std::make_unique<SessionCapture>(live, std::move(note), tap, deps_.db, deps_.named);
  if (tap) capture->set_rebuild_json([tap](const meetings::TapRebuildLog& log) { return tap->rebuild_json(log); });
  return capture;
}

storage::meetings::SetupVerdict prewarm_system_audio(bool gate_open, const std::function<PrewarmProbe()>& probe,
                                                     const std::function<void()>& poke_watcher) {
  if (!gate_open) return SetupVerdict::unavailable;
  const auto r = probe ? probe() : PrewarmProbe{};
  if (r.opened && r.heard) {
    permissions::AUDIO_CAPTURE_OBSERVED.store(1);
    if (poke_watcher) poke_watcher();
    return SetupVerdict::granted;
  }
  if (r.opened) return SetupVerdict::ran;
  if (r.error) base::logging::warn(kTarget, "system-audio pre-warm failed: {}", *r.error);
  return SetupVerdict::failed;
}

}  // namespace meetings::meeting_control
