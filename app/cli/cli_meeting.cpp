#include "app/cli/cli_meeting.h"

#include <chrono>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/background.h"
#include "app/cli/cli.h"
#include "audio/vad.h"
#include "base/app_paths.h"
#include "base/diagnostics.h"
#include "base/fsutil.h"
#include "base/logging.h"
#include "base/text.h"
#include "meetings/meeting_chunk_asr.h"
#include "meetings/meeting_job.h"
#include "models/catalog.h"
#include "meeting_notes/cancel_token.h"
#include "meeting_notes/summarize_meeting.h"
#include "meeting_notes/summarize_session.h"
#include "meeting_notes/summary_jobs.h"
#include "storage/db.h"
#include "storage/meeting_exchange.h"
#include "storage/meeting_segments.h"
#include "storage/meetings_store.h"
#include "transcription/engine_demand.h"

namespace app::cli {
namespace {

using Clock = std::chrono::steady_clock;
using meetings::meeting_pipeline::MeetingModelError;

constexpr std::string_view kFlag = "--transcribe-meeting";
constexpr std::string_view kDefaultTitle = "Headless meeting";
constexpr std::chrono::seconds kDrainLimit{2700};
// Warnings from everyone; this mode's own lines and the diagnostics timings at info.
constexpr std::string_view kDefaultFilter = "warn,murmel::cli=info,murmel::diagnostics=info";

std::uint64_t millis_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The scratch root this run may write into, or the sentence refusing it.
std::expected<std::filesystem::path, std::string> scratch_root() {
  const auto raw = base::app_paths::override_from_env();
  const std::string_view value = raw ? std::string_view(*raw) : std::string_view();
  if (base::text::trim(value).empty())
    return std::unexpected(
        fmt::format("{} requires {}=<a scratch state root>; it is unset, so this run would write into the real meeting "
                    "history. Refusing to start.",
                    kFlag, base::app_paths::kOverrideVariable));
  const auto layout = base::app_paths::resolve(value);
  if (base::app_paths::is_default_root(layout.root))
    return std::unexpected(
        fmt::format("{} was given {} = the default state root; the proof never touches the real meeting history. "
                    "Refusing to start.",
                    kFlag, base::app_paths::kOverrideVariable));
  return layout.root;
}

struct Options {
  std::filesystem::path mic;
  std::optional<std::filesystem::path> sys;
  std::string title;
};

std::expected<Options, std::string> read_options(const std::vector<std::string>& args) {
  auto mic = flag_value(args, kFlag);
  if (!mic) return std::unexpected(std::move(mic.error()));
  if (!*mic) return std::unexpected(fmt::format("{} requires a path to the mic .wav", kFlag));
  auto sys = flag_value(args, "--sys");
  if (!sys) return std::unexpected(std::move(sys.error()));
  auto title = flag_value(args, "--title");
  if (!title) return std::unexpected(std::move(title.error()));
  Options o{**mic, std::nullopt, title->value_or(std::string(kDefaultTitle))};
  if (*sys) o.sys = **sys;
  return o;
}

// A private byte copy of a track into the meetings folder, put in place whole.
std::expected<void, std::string> copy_track(const std::filesystem::path& from, const std::filesystem::path& to) {
  const auto fail = [&](std::string_view why) {
    return std::unexpected(fmt::format("copy {}: {}", from.filename().string(), why));
  };
  // A track the person names may be reached through a link; four hours of 48 kHz stereo
  // floats fit the bound.
  auto bytes = base::fsutil::read_file(from, {std::size_t{4} << 30, true});
  if (!bytes) return fail(bytes.error());
  if (auto written = base::fsutil::write_file_atomic(to, *bytes); !written) return fail(written.error());
  return {};
}

struct Counts {
  std::int64_t mic = 0;
  std::int64_t sys = 0;
};

std::expected<storage::meetings::Meeting, std::string> read_meeting(storage::db::Database& db, const std::string& id) {
  auto m = storage::db::get_meeting(db, id);
  if (!m) return std::unexpected(std::move(m.error()));
  if (!*m) return std::unexpected(std::string("the meeting row vanished"));
  return std::move(**m);
}

struct Notes {
  std::string outcome = "notes_queued";
  std::optional<std::string> error;
};

// The notes of a settled meeting with segments, written only when the notes model is
// already on this machine: this mode never downloads one.
Notes write_notes(storage::db::Database& db, const storage::meetings::Meeting& meeting, bool any_segments) {
  if (!meeting_notes::summarize::transcript_settled(meeting.state) || !any_segments) return {};
  const auto plan = meeting_notes::summarize::plan_summary_model(
      "", [](std::string_view id) { return meeting_notes::summarize::notes_model_installed(id); });
  if (plan.needs_fetch) {
    base::logging::info(kTarget, "cli notes_waiting model={} reason=not_installed", plan.model_id);
    return {};
  }
  auto written = meeting_notes::summarize::summarize_meeting_with(db, plan.model_id, meeting.id, meeting_notes::CancelToken());
  if (written) return {"notes_ready", std::nullopt};
  const auto why = written.error().plain();
  base::logging::warn(kTarget, "cli notes_failed model={} reason={}", plan.model_id, why);
  return {"notes_failed", why};
}

struct Run {
  std::filesystem::path root;
  Options options;
  double mic_seconds = 0;
  int tracks = 1;
};

// Steps from opening the scratch store to the printed report; an error ends the run
// with the report unprinted.
std::expected<MeetingReport, std::string> run_meeting(const Run& run) {
  if (auto made = base::fsutil::create_dirs(run.root, 0700); !made)
    return std::unexpected(fmt::format("create the scratch root: {}", made.error()));
  auto opened = storage::db::Database::open(base::app_paths::paths().database);
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::shared_ptr<storage::db::Database> db = std::move(*opened);

  const auto kind =
      run.options.sys ? storage::meetings::MeetingKind::virtual_ : storage::meetings::MeetingKind::in_person;
  auto created = storage::db::create_meeting_with_kind(*db, run.options.title, "cli", kind);
  if (!created) return std::unexpected(std::move(created.error()));
  const std::string id = created->id;

  const auto meetings_dir = base::app_paths::meetings_dir();
  const auto mic_copy = meetings_dir / (id + ".t0.wav");
  if (auto copied = copy_track(run.options.mic, mic_copy); !copied) return std::unexpected(copied.error());
  if (auto done = storage::db::finish_meeting(*db, id, run.mic_seconds, mic_copy); !done)
    return std::unexpected(std::move(done.error()));
  if (run.options.sys) {
    const auto sys_copy = meetings_dir / (id + ".t1.wav");
    if (auto copied = copy_track(*run.options.sys, sys_copy); !copied) return std::unexpected(copied.error());
    if (auto set = storage::db::set_meeting_sys_wav_path(*db, id, sys_copy); !set)
      return std::unexpected(std::move(set.error()));
  }
  if (auto set = storage::db::set_meeting_state(*db, id, storage::meetings::MeetingState::transcribing, std::nullopt);
      !set)
    return std::unexpected(std::move(set.error()));

  MeetingReport report;
  report.id = id;
  report.tracks = run.tracks;

  const auto transcribe_start = Clock::now();
  const std::shared_ptr<audio::vad::ZuzezActivity> speech = carried_speech_detector();
  auto manager = transcription::TranscriptionManager::make_default([speech] { return speech; });
  auto pipeline = meetings::meeting_pipeline::spawn(headless_deps(db, meetings_dir, manager));
  pipeline.enqueue(id);
  const bool drained = pipeline.wait_idle(kDrainLimit);
  manager.unload();
  if (!drained)
    return std::unexpected(fmt::format("the meeting pipeline did not drain within {} s", kDrainLimit.count()));
  (void)pipeline.shutdown(std::chrono::seconds(5));
  report.transcribe_ms = millis_since(transcribe_start);
  base::diagnostics::record_duration("cli", "meeting_transcribe", report.transcribe_ms);

  auto transcribed = read_meeting(*db, id);
  if (!transcribed) return std::unexpected(std::move(transcribed.error()));
  auto segments = storage::db::segments_with_echo_flag(*db, id, false);
  if (!segments) return std::unexpected(std::move(segments.error()));
  for (const auto& s : *segments) {
    if (s.track == 0) ++report.segments_mic;
    if (s.track == 1) ++report.segments_sys;
  }

  const auto notes_start = Clock::now();
  auto notes = write_notes(*db, *transcribed, !segments->empty());
  report.notes = std::move(notes.outcome);
  report.notes_error = std::move(notes.error);
  report.notes_ms = millis_since(notes_start);
  base::diagnostics::record_duration("cli", "meeting_notes", report.notes_ms);

  auto exported = storage::db::write_meeting_markdown(*db, run.root, id);
  if (!exported) return std::unexpected(std::move(exported.error()));
  report.export_path = std::move(*exported);

  auto final_row = read_meeting(*db, id);
  if (!final_row) return std::unexpected(std::move(final_row.error()));
  auto model = storage::db::meeting_asr_model(*db, id);
  if (!model) return std::unexpected(std::move(model.error()));
  report.asr_model = std::move(*model);
  report.state = final_row->state;
  report.duration_seconds = final_row->duration_seconds;
  report.summary = final_row->summary && !base::text::trim(*final_row->summary).empty();
  return report;
}

}  // namespace

std::string MeetingReport::to_json() const {
  // The plain object keeps its keys in byte order.
  const auto optional_text = [](const std::optional<std::string>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
  };
  const nlohmann::json j{{"asrModel", optional_text(asr_model)},
                         {"durationSeconds", duration_seconds},
                         {"export", export_path},
                         {"id", id},
                         {"notes", notes},
                         {"notesError", optional_text(notes_error)},
                         {"notesMs", notes_ms},
                         {"segmentsMic", segments_mic},
                         {"segmentsSys", segments_sys},
                         {"state", state},
                         {"summary", summary},
                         {"tracks", tracks},
                         {"transcribeMs", transcribe_ms}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

meetings::meeting_pipeline::PipelineDeps headless_deps(std::shared_ptr<storage::db::Database> db,
                                                       const std::filesystem::path& meetings_dir,
                                                       transcription::TranscriptionManager manager) {
  meetings::meeting_pipeline::PipelineDeps deps;
  deps.meetings_dir = meetings_dir;
  deps.asr_config = meetings::meeting_pipeline::default_asr_config();
  deps.asr_config.language = "en";
  deps.asr_config.prompt = std::nullopt;
  deps.start_delay = std::chrono::milliseconds(0);
  deps.db = std::move(db);
  // Always the catalog's recommended model: the user's selection plays no part here.
  deps.load_engine = [manager]() -> std::expected<meetings::meeting_pipeline::LoadedEngine, MeetingModelError> {
    const auto& recommended = models::recommended_model();
    auto resolved = meetings::meeting_pipeline::resolve_meeting_model(
        recommended.id, "", std::string("en"), [](const std::string& model_id) {
          auto ready = app::native_model_ready(model_id);
          return ready ? std::optional(meetings::meeting_pipeline::ResolvedModel{ready->id, ready->path})
                       : std::nullopt;
        });
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    auto asr = std::make_shared<meetings::meeting_asr::WarmEngineChunkAsr>(manager, resolved->id, resolved->path,
                                                                           std::string("en"), std::nullopt);
    return meetings::meeting_pipeline::LoadedEngine{resolved->id, std::move(asr)};
  };
  // The detector carried with the program or already in the scratch root; without one the
  // pipeline cuts on the clock.
  deps.vad = []() -> std::expected<std::shared_ptr<audio::vad::ZuzezActivity>, std::string> {
    auto loaded = carried_speech_detector();
    if (!loaded) return std::unexpected(std::string("no intact Silero VAD beside the program or in the scratch root"));
    return std::shared_ptr<audio::vad::ZuzezActivity>(std::move(loaded));
  };
  deps.demand = std::make_shared<transcription::long_audio::NoDemand>();
  deps.on_progress = [](const meetings::meeting_pipeline::MeetingProgressEvent& e) {
    base::logging::debug(kTarget, "cli meeting_progress state={} percent={}", e.state, e.percent);
  };
  return deps;
}

int transcribe_meeting_cmd(const std::vector<std::string>& args) {
  install_logger(kDefaultFilter);
  auto root = scratch_root();
  if (!root) {
    base::logging::error(kTarget, "cli transcribe_meeting_refused reason=data_dir — {}", root.error());
    return kExitRefused;
  }
  auto options = read_options(args);
  if (!options) {
    base::logging::error(kTarget, "cli transcribe_meeting_refused reason=usage — {}", options.error());
    return kExitUsage;
  }
  const auto failed = [](std::string_view why) {
    base::logging::error(kTarget, "cli transcribe_meeting_failed reason={}", why);
    return kExitFailed;
  };
  Run run{*root, std::move(*options)};
  auto mic_seconds = wav_seconds(run.options.mic);
  if (!mic_seconds) return failed(mic_seconds.error());
  if (run.options.sys) {
    if (auto sys_seconds = wav_seconds(*run.options.sys); !sys_seconds) return failed(sys_seconds.error());
    run.tracks = 2;
  }
  run.mic_seconds = *mic_seconds;
  base::logging::info(kTarget, "cli transcribe_meeting_start tracks={} mic={} duration_s={:.1f}", run.tracks,
                      run.options.mic.filename().string(), run.mic_seconds);

  auto report = run_meeting(run);
  if (!report) return failed(report.error());
  put(stdout, report->to_json() + "\n");

  const bool ok = report->state == "complete" && report->segments_mic >= 1 &&
                  (run.tracks < 2 || report->segments_sys >= 1) && report->notes != "notes_failed";
  if (ok) {
    base::logging::info(kTarget,
                        "cli transcribe_meeting_finish id={} state={} segments_mic={} segments_sys={} notes={} "
                        "transcribe_ms={} notes_ms={}",
                        report->id, report->state, report->segments_mic, report->segments_sys, report->notes,
                        report->transcribe_ms, report->notes_ms);
    return kExitOk;
  }
  base::logging::error(kTarget, "cli transcribe_meeting_failed id={} state={} segments_mic={} segments_sys={} notes={}",
                       report->id, report->state, report->segments_mic, report->segments_sys, report->notes);
  return kExitFailed;
}

}  // namespace app::cli
