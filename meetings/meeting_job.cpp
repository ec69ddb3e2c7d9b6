#include "meetings/meeting_job.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "base/diagnostics.h"
#include "base/fsutil.h"
#include "base/logging.h"
#include "base/text.h"
#include "meetings/asr_progress.h"
#include "meetings/meeting_aec.h"
#include "meetings/meeting_asr.h"
#include "meetings/meeting_echo.h"
#include "meetings/meeting_journal.h"
#include "meetings/pipeline_files.h"
#include "meetings/segment_store.h"
#include "storage/meeting_files.h"
#include "storage/meeting_segments.h"
#include "storage/meetings_store.h"
#include "support/erase.h"
#include "transcription/chunk_plan.h"

namespace meetings::meeting_pipeline {
namespace {

namespace fs = std::filesystem;
using storage::meetings::MeetingState;

constexpr std::string_view kAudioRemoved = "The audio for this meeting was removed before it was transcribed.";
constexpr std::string_view kAudioUnreadable = "Murmel could not read this meeting's audio files.";
constexpr std::string_view kPartFailed =
    "Part of this meeting could not be transcribed. The rest of the transcript is here.";
constexpr std::string_view kNoSpeech = "Murmel found no speech in this meeting's audio.";
constexpr std::string_view kNoSpeechInParts =
    "Murmel found no speech in the parts of this meeting it could transcribe \u2014 speech recognition failed on the "
    "rest. Press Retry.";
constexpr std::string_view kAllFailed =
    "Murmel could not transcribe this meeting \u2014 speech recognition failed on all of its audio. Press Retry.";

// A track path read from the meeting's row, when it names a file (not a link) in the
// meetings folder; anything else is not opened, and not written beside.
std::optional<fs::path> confined_track(const support::erase::Confinement& guard,
                                       const std::optional<std::string>& path) {
  if (!path || path->empty()) return std::nullopt;
  auto confined = guard.confine(*path);
  std::error_code ec;
  if (!confined || fs::is_symlink(*confined, ec) || !fs::exists(*confined, ec)) return std::nullopt;
  return confined;
}

bool file_present(const std::optional<std::string>& path) {
  if (!path || path->empty()) return false;
  std::error_code ec;
  const auto status = fs::status(*path, ec);
  return !ec && fs::exists(status);
}

bool any_exists(const std::vector<fs::path>& paths) {
  return std::any_of(paths.begin(), paths.end(), [](const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
  });
}

struct OpenTrack {
  Track track = Track::Microphone;
  transcription::long_audio::WavWindows audio;
  double seconds = 0.0;
};

// A failure to write the state ends the job with that failure, as every unnamed
// database failure does.
std::expected<MeetingState, std::string> end_failed(const PipelineDeps& deps, std::string_view id,
                                                    std::string_view message) {
  if (auto set = storage::db::set_meeting_state(*deps.db, id, MeetingState::failed, std::string(message)); !set)
    return std::unexpected(set.error());
  emit_final(deps, id, MeetingState::failed, std::string(message));
  return MeetingState::failed;
}

std::string fixed1(double v) { return fmt::format("{:.1f}", v); }

// How the job ends when a stage ends it early: with the meeting's state, or with an
// error text for the worker to mark the meeting failed with.
using JobEnd = std::expected<MeetingState, std::string>;

// What the meeting carries from its capture or an earlier run into this one: whether
// it was partial and its note.
CaptureCarry carried_over(const PipelineDeps& deps, const std::string& id, const storage::meetings::Meeting& meeting) {
  CaptureCarry carry{meeting.state == storage::meetings::state_text(MeetingState::partial), std::nullopt};
  if (auto capture = read_capture_carry(deps.meetings_dir, id)) {
    carry.note = capture->note;
    carry.partial = carry.partial || capture->partial;
  } else if (meeting.error && *meeting.error != kWaitingForModelMessage) {
    carry.note = meeting.error;
  }
  return carry;
}

struct ListedTrack {
  Track track = Track::Microphone;
  fs::path path;
};

// The tracks the meeting's row names inside the meetings folder, the microphone first
// and read from its echo-cancelled copy where one is made; whether it is.
std::pair<std::vector<ListedTrack>, bool> list_tracks(const PipelineDeps& deps, const std::string& id,
                                                      const storage::meetings::Meeting& meeting) {
  const support::erase::Confinement guard(support::erase::Paths{{}, {}, deps.meetings_dir});
  const auto mic = confined_track(guard, meeting.mic_wav_path);
  const auto sys = confined_track(guard, meeting.sys_wav_path);
  std::vector<ListedTrack> listed;
  bool echo_cancelled = false;
  if (mic) {
    auto source = meeting_aec::mic_source_for(id, meeting.kind_stored == "virtual", *mic, sys);
    echo_cancelled = source.filename().string().ends_with(".aec.wav");
    listed.push_back({Track::Microphone, std::move(source)});
  }
  if (sys) listed.push_back({Track::SystemAudio, *sys});
  return {std::move(listed), echo_cancelled};
}

// The listed tracks that open as audio; one that does not is skipped and said so.
std::vector<OpenTrack> open_tracks(std::string_view id, const std::vector<ListedTrack>& listed) {
  std::vector<OpenTrack> tracks;
  for (const auto& [track, path] : listed) {
    auto audio = transcription::long_audio::WavWindows::open(path);
    if (!audio) {
      base::diagnostics::emit(base::logging::Level::Warn, kLogTarget, kDiagModule,
                              "meeting {id}: track {track} unreadable ({err}) \u2014 skipped",
                              {{"id", std::string(id)}, {"track", std::to_string(track_number(track))},
                               {"err", audio.error()}});
      continue;
    }
    const double seconds = audio->total_seconds();
    tracks.push_back(OpenTrack{track, std::move(*audio), seconds});
  }
  return tracks;
}

// Parks the meeting until its model is downloaded, keeping what the row's state and
// message are about to overwrite.
JobEnd wait_for_model(const PipelineDeps& deps, const std::string& id, const std::string& model,
                      const CaptureCarry& carry) {
  base::logging::info(kLogTarget, "meeting {}: waiting_for_model ({} is not on disk)", id, model);
  if (auto written = write_capture_carry(deps.meetings_dir, id, carry); !written)
    return std::unexpected(written.error());
  if (auto set = storage::db::set_meeting_state(*deps.db, id, MeetingState::waiting_for_model,
                                                std::string(kWaitingForModelMessage));
      !set)
    return std::unexpected(set.error());
  emit_final(deps, id, MeetingState::waiting_for_model, std::string(kWaitingForModelMessage));
  return MeetingState::waiting_for_model;
}

// The speech engine for the meeting; without one the job ends: failed when meetings
// cannot be transcribed at all, parked when the model is only not downloaded yet.
std::expected<LoadedEngine, JobEnd> engine_for(const PipelineDeps& deps, const std::string& id,
                                               const CaptureCarry& carry) {
  auto engine = deps.load_engine ? deps.load_engine()
                                 : std::expected<LoadedEngine, MeetingModelError>(std::unexpected(MeetingModelError{
                                       MeetingModelError::Kind::Unavailable, "no speech engine is available"}));
  if (!engine) {
    if (engine.error().kind == MeetingModelError::Kind::Unavailable)
      return std::unexpected(end_failed(deps, id, engine.error().text));
    return std::unexpected(wait_for_model(deps, id, engine.error().text, carry));
  }
  if (!engine->asr) return std::unexpected(JobEnd(std::unexpected(std::string("the speech engine gave no decoder"))));
  return std::move(*engine);
}

// A run that another model began cannot be resumed: windows decoded by two models
// would not line up, so everything it left is dropped and decoding starts over. Then
// the meeting is marked as decoded by `model_id`.
std::expected<void, std::string> claim_for_model(const PipelineDeps& deps, const std::string& id,
                                                 const std::string& model_id) {
  auto previous = storage::db::meeting_asr_model(*deps.db, id);
  if (!previous) return std::unexpected(previous.error());
  if (*previous != model_id) {
    bool traces = previous->has_value();
    if (!traces) {
      auto kept = storage::db::segments_with_echo_flag(*deps.db, id, false);
      if (!kept) return std::unexpected(kept.error());
      traces = !kept->empty() || any_exists(decode_ledger_paths(deps.meetings_dir, id));
    }
    if (traces) {
      const std::string before = previous->value_or("an unrecorded model");
      base::diagnostics::emit(
          base::logging::Level::Warn, kLogTarget, kDiagModule,
          "meeting {id}: was partly transcribed by {previous}, now decoding with {model} \u2014 starting "
          "over",
          {{"id", id}, {"previous", before}, {"model", model_id}});
      for (const auto& p : decode_ledger_paths(deps.meetings_dir, id)) remove_if_there(p);
      for (Track track : kTracks)
        if (auto cut = storage::db::delete_meeting_segments_from(*deps.db, id, track_number(track), 0.0); !cut)
          return std::unexpected(cut.error());
    }
  }
  return storage::db::set_meeting_asr_model(*deps.db, id, model_id);
}

// The voice detector windows are cut in the pauses of; without one, on the fixed clock.
std::shared_ptr<audio::vad::ZuzezActivity> meeting_vad(const PipelineDeps& deps, const std::string& id) {
  if (!deps.vad) return nullptr;
  auto vad = deps.vad();
  if (vad) return std::move(*vad);
  base::diagnostics::emit(base::logging::Level::Warn, kLogTarget, kDiagModule,
                          "meeting {id}: no VAD ({err}) \u2014 chunking on the fixed clock",
                          {{"id", id}, {"err", vad.error()}});
  return nullptr;
}

// Where one track stands in the meeting's timeline and progress.
struct TrackPlace {
  double offset = 0.0;  // seconds of the tracks before it
  double total = 0.0;   // seconds of all the meeting's tracks
};

// Decodes one track from where its ledger left off. Segments stored for windows the
// ledger never recorded (the process died between the two writes) are removed first,
// or they would be stored a second time.
std::expected<transcription::long_audio::MeetingTranscript, std::string> decode_track(
    const PipelineDeps& deps, const std::string& id, const storage::meetings::Meeting& meeting, OpenTrack& t,
    TrackPlace place, const LoadedEngine& engine, audio::vad::ZuzezActivity* detector) {
  static const transcription::long_audio::NoDemand kNoDemand;
  const transcription::long_audio::EngineDemand& demand = deps.demand ? *deps.demand : kNoDemand;
  auto should_stop = [&deps] { return QUIT.load() || (deps.should_stop && deps.should_stop()); };
  const int number = track_number(t.track);
  SegmentWritingStore store(deps, id, number, place.offset, place.total, meeting.duration_seconds);
  const auto key = ledger_key(id, number);
  auto ledger = store.load(key);
  if (!ledger) return std::unexpected(ledger.error());
  const double resume = ledger->processed_through_seconds;
  if (auto cut = storage::db::delete_meeting_segments_from(*deps.db, id, number, std::max(0.0, resume)); !cut)
    return std::unexpected(cut.error());
  const auto started = std::chrono::steady_clock::now();
  meeting_asr::MeetingAsr run{deps.asr_config, t.audio, *engine.asr, demand, store, should_stop, detector};
  auto result = run.run(key);
  if (!result) return std::unexpected(result.error());
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  base::logging::info(kLogTarget, "{}", track_rtf_line(id, number, resume, wall, store.decode_ms(), *result));
  return result;
}

struct WindowTally {
  std::uint64_t failed = 0;
  std::uint64_t decoded = 0;  // resumed ones included
};

// Decodes the tracks one after the other. A run stopped partway (by exit, or by a take
// that needs the engine) leaves the meeting transcribing for the next launch.
std::expected<WindowTally, JobEnd> decode_tracks(const PipelineDeps& deps, const std::string& id,
                                                 const storage::meetings::Meeting& meeting,
                                                 std::vector<OpenTrack>& tracks, const LoadedEngine& engine,
                                                 audio::vad::ZuzezActivity* detector,
                                                 std::chrono::steady_clock::time_point& clock) {
  TrackPlace place;
  for (const auto& t : tracks) place.total += t.seconds;
  WindowTally windows;
  for (auto& t : tracks) {
    auto result = decode_track(deps, id, meeting, t, place, engine, detector);
    if (!result) return std::unexpected(JobEnd(std::unexpected(std::move(result.error()))));
    if (result->incomplete) {
      base::logging::info(kLogTarget, "meeting {}: track {} interrupted at {:.1f}s \u2014 resumes next launch", id,
                          track_number(t.track), result->processed_through_seconds);
      return std::unexpected(JobEnd(MeetingState::transcribing));
    }
    stage_done(fmt::format("transcribe_track{}", track_number(t.track)), clock);
    windows.failed += result->failed_windows;
    windows.decoded += result->chunks_decoded + result->chunks_resumed;
    place.offset += t.seconds;
  }
  return windows;
}

struct Settled {
  MeetingState state = MeetingState::failed;
  std::optional<std::string> message;
};

// The final state and message from the segments kept, the windows that failed and
// what the meeting carried in.
Settled settle(std::size_t segments, const WindowTally& windows, const CaptureCarry& carry) {
  if (segments == 0)
    return {MeetingState::failed, std::string(windows.failed == 0                ? kNoSpeech
                                              : windows.failed < windows.decoded ? kNoSpeechInParts
                                                                                 : kAllFailed)};
  if (windows.failed > 0) return {MeetingState::partial, carry.note ? carry.note : std::string(kPartFailed)};
  return {carry.partial ? MeetingState::partial : MeetingState::complete, carry.note};
}

// Writes the final state and message, removes the capture's carry and tells the pages
// (and, for a transcript, whoever waits for one).
JobEnd finish(const PipelineDeps& deps, const std::string& id, const storage::meetings::Meeting& meeting,
              std::size_t tracks, const WindowTally& windows, const CaptureCarry& carry,
              std::chrono::steady_clock::time_point& clock) {
  auto kept = storage::db::segments_with_echo_flag(*deps.db, id, false);
  if (!kept) return std::unexpected(kept.error());
  const auto segments = kept->size();
  const Settled settled = settle(segments, windows, carry);
  if (auto set = storage::db::set_meeting_progress(*deps.db, id, meeting.duration_seconds); !set)
    return std::unexpected(set.error());
  if (auto set = storage::db::set_meeting_state(*deps.db, id, settled.state, settled.message); !set)
    return std::unexpected(set.error());
  remove_if_there(capture_carry_path(deps.meetings_dir, id));
  base::logging::info(kLogTarget,
                      "meeting {}: transcribed {} segment(s) over {} track(s), {} failed window(s) \u2192 {}", id,
                      segments, tracks, windows.failed, storage::meetings::state_text(settled.state));
  stage_done("finalize", clock);

  emit_final(deps, id, settled.state, settled.message);
  if ((settled.state == MeetingState::complete || settled.state == MeetingState::partial) && deps.on_finished)
    deps.on_finished(id);
  return settled.state;
}

}  // namespace

std::string track_rtf_line(std::string_view id, int track, double resume_seconds, double wall_seconds,
                           std::uint64_t decode_ms, const transcription::long_audio::MeetingTranscript& result) {
  const double audio = std::max(0.0, result.processed_through_seconds - resume_seconds);
  const bool rtf_known = audio > 0.0 && std::isfinite(wall_seconds) && wall_seconds >= 0.0;
  auto line = fmt::format(
      "meeting rtf track={} audio_s={} wall_s={} rtf={} chunks={} preempted={} decode_s={} yields={} resumed={} "
      "meeting={}",
      track, fixed1(audio), fixed1(wall_seconds), rtf_known ? fmt::format("{:.3f}", wall_seconds / audio) : "n/a",
      result.chunks_decoded, result.preempted, fixed1(static_cast<double>(decode_ms) / 1000.0), result.yields,
      result.chunks_resumed, id);
  if (result.incomplete) line += " interrupted=true";
  return line;
}

std::expected<MeetingState, std::string> run_meeting_job(const PipelineDeps& deps, std::string_view meeting_id) {
  auto clock = std::chrono::steady_clock::now();
  const std::string id(meeting_id);
  auto row = storage::db::get_meeting(*deps.db, id);
  if (!row) return std::unexpected(row.error());
  if (!*row) {
    base::logging::info(kLogTarget, "meeting pipeline: {} was deleted before it was transcribed", id);
    return MeetingState::failed;
  }
  const storage::meetings::Meeting meeting = std::move(**row);
  if (meeting.state == storage::meetings::state_text(MeetingState::complete)) return MeetingState::complete;
  const CaptureCarry carry = carried_over(deps, id, meeting);

  const auto [listed, echo_cancelled] = list_tracks(deps, id, meeting);
  if (listed.empty()) return end_failed(deps, id, kAudioRemoved);
  auto tracks = open_tracks(id, listed);
  if (tracks.empty()) return end_failed(deps, id, kAudioUnreadable);
  stage_done("open_audio", clock);

  if (auto set = storage::db::set_meeting_state(*deps.db, id, MeetingState::transcribing, carry.note); !set)
    return std::unexpected(set.error());
  auto engine = engine_for(deps, id, carry);
  if (!engine) return std::move(engine.error());
  if (auto claimed = claim_for_model(deps, id, engine->model_id); !claimed) return std::unexpected(claimed.error());
  stage_done("load_engine", clock);
  const auto detector = meeting_vad(deps, id);
  stage_done("vad", clock);

  auto windows = decode_tracks(deps, id, meeting, tracks, *engine, detector.get(), clock);
  if (!windows) return std::move(windows.error());
  if (echo_cancelled) {
    if (auto residue = meeting_echo::apply_echo_residue(*deps.db, id); !residue)
      base::logging::warn(kLogTarget, "meeting_aec residue_failed meeting={} error=\"{}\"", id, residue.error());
    stage_done("echo_residue", clock);
  }
  return finish(deps, id, meeting, tracks.size(), *windows, carry, clock);
}

std::expected<ResolvedModel, MeetingModelError> resolve_meeting_model(std::string_view primary,
                                                                      std::string_view fallback,
                                                                      const std::optional<std::string>& language,
                                                                      const ModelReady& ready) {
  const std::string primary_id(primary);
  if (auto available = meeting_asr::meeting_availability(primary_id, language); !available)
    return std::unexpected(MeetingModelError{MeetingModelError::Kind::Unavailable, available.error().message()});
  if (ready) {
    if (auto on_disk = ready(primary_id)) return *on_disk;
    const std::string other(base::text::trim(fallback));
    if (!other.empty() && other != primary_id && meeting_asr::meeting_availability(other, language))
      if (auto on_disk = ready(other)) return *on_disk;
  }
  return std::unexpected(MeetingModelError{MeetingModelError::Kind::NotOnDisk, primary_id});
}

std::size_t requeue_waiting_for_model(storage::db::Database& db,
                                      const std::function<void(const std::string& id)>& enqueue) {
  auto all = storage::db::list_meetings(db, 100000, std::nullopt);
  if (!all) {
    base::diagnostics::emit(base::logging::Level::Warn, kLogTarget, kDiagModule,
                            "meeting pipeline: cannot list waiting meetings ({err})", {{"err", all.error()}});
    return 0;
  }
  std::size_t count = 0;
  for (const auto& m : *all) {
    if (m.state != storage::meetings::state_text(MeetingState::waiting_for_model)) continue;
    (void)storage::db::set_meeting_state(db, m.id, MeetingState::transcribing, std::nullopt);
    if (enqueue) enqueue(m.id);
    ++count;
  }
  if (count > 0)
    base::logging::info(kLogTarget, "meeting pipeline: model ready \u2014 {} waiting meeting(s) requeued", count);
  return count;
}

std::expected<void, std::string> reset_for_retry(storage::db::Database& db, const fs::path& meetings_dir,
                                                 std::string_view meeting_id) {
  auto row = storage::db::get_meeting(db, meeting_id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(std::string(kNoLongerHereMessage));
  const auto& m = **row;
  const bool has_path = m.mic_wav_path.has_value();
  const bool blank = !has_path || base::text::trim(*m.mic_wav_path).empty();
  if (!m.audio_kept || blank || !file_present(m.mic_wav_path)) {
    base::logging::warn(kLogTarget, "meeting_pipeline retry_refused id={} state={} audio_kept={} has_wav_path={}",
                        meeting_id, m.state, m.audio_kept, has_path);
    return std::unexpected(std::string(kAudioGoneRetryMessage));
  }
  const auto ledgers = storage::meeting_files::ledger_paths(meetings_dir, meeting_id);
  const auto carry = capture_carry_path(meetings_dir, meeting_id);
  for (const auto& p : ledgers)
    if (p != carry) remove_if_there(p);
  for (Track track : kTracks)
    if (auto cut = storage::db::delete_meeting_segments_from(db, meeting_id, track_number(track), 0.0); !cut)
      return std::unexpected(cut.error());
  return storage::db::set_meeting_state(db, meeting_id, MeetingState::transcribing, std::nullopt);
}

bool ledger_records_failed_window(const fs::path& meetings_dir, std::string_view meeting_id) {
  meeting_asr::JsonProgressStore store(meetings_dir);
  for (Track track : kTracks) {
    std::error_code ec;
    const auto key = ledger_key(meeting_id, track_number(track));
    if (!fs::exists(store.path_for(key), ec)) continue;
    auto progress = store.load(key);
    if (!progress) continue;
    if (std::any_of(progress->chunks.begin(), progress->chunks.end(),
                    [](const transcription::long_audio::ChunkOutcome& c) {
                      return c.status == transcription::long_audio::ChunkStatus::AsrFailed;
                    }))
      return true;
  }
  return false;
}

std::vector<fs::path> decode_ledger_paths(const fs::path& meetings_dir, std::string_view meeting_id) {
  return meeting_asr::progress_paths(meetings_dir, meeting_id,
                                     {track_number(Track::Microphone), track_number(Track::SystemAudio)});
}

fs::path capture_carry_path(const fs::path& meetings_dir, std::string_view meeting_id) {
  return meetings_dir / (std::string(meeting_id) + ".capture.json");
}

std::optional<CaptureCarry> read_capture_carry(const fs::path& meetings_dir, std::string_view meeting_id) {
  auto text = base::fsutil::read_file(capture_carry_path(meetings_dir, meeting_id));
  if (!text) return std::nullopt;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  auto partial = j.is_object() ? j.find("partial") : j.end();
  auto note = j.is_object() ? j.find("note") : j.end();
  if (!j.is_object() || partial == j.end() || !partial->is_boolean() || note == j.end() ||
      !(note->is_null() || note->is_string())) {
    const std::string err = j.is_discarded() ? "not JSON" : "not a capture carry";
    base::diagnostics::emit(base::logging::Level::Warn, kLogTarget, kDiagModule,
                            "meeting {id}: unreadable capture carry ({err}) \u2014 treated as partial",
                            {{"id", meeting_id}, {"err", err}});
    return CaptureCarry{true, std::nullopt};
  }
  return CaptureCarry{partial->get<bool>(),
                      note->is_string() ? std::optional<std::string>(note->get<std::string>()) : std::nullopt};
}

// Written in place, like the attempt marker: a torn file reads as a partial carry.
std::expected<void, std::string> write_capture_carry(const fs::path& meetings_dir, std::string_view meeting_id,
                                                     const CaptureCarry& carry) {
  if (auto made = base::fsutil::create_dirs(meetings_dir); !made) return made;
  nlohmann::ordered_json j;
  j["partial"] = carry.partial;
  j["note"] = carry.note ? nlohmann::ordered_json(*carry.note) : nlohmann::ordered_json(nullptr);
  if (auto err = meetings::write_journal_file(capture_carry_path(meetings_dir, meeting_id), j.dump()))
    return std::unexpected(*err);
  return {};
}

}  // namespace meetings::meeting_pipeline
