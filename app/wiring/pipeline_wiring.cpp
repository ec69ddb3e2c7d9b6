#include "app/wiring/pipeline_wiring.h"

#include "app/background.h"
#include "app/meeting_notes.h"
#include "audio/vad.h"
#include "base/logging.h"
#include "meetings/meeting_chunk_asr.h"
#include "meetings/meeting_job.h"
#include "models/catalog.h"
#include "transcription/transcription.h"

namespace app::meeting_wiring {

namespace {
constexpr std::string_view kTarget = "murmel::startup";
}  // namespace

meetings::meeting_pipeline::PipelineDeps pipeline_deps(const std::shared_ptr<app::AppState>& state,
                                                       const std::filesystem::path& meetings_dir,
                                                       std::function<void(const std::string& id)> on_finished) {
  using meetings::meeting_pipeline::MeetingModelError;
  std::weak_ptr<app::AppState> weak = state;
  meetings::meeting_pipeline::PipelineDeps deps;
  deps.meetings_dir = meetings_dir;
  deps.asr_config = meetings::meeting_pipeline::default_asr_config();
  deps.start_delay = std::chrono::seconds(30);
  deps.db = state->db;
  deps.load_engine = [weak]() -> std::expected<meetings::meeting_pipeline::LoadedEngine, MeetingModelError> {
    auto s = weak.lock();
    if (!s || !s->transcription)
      return std::unexpected(MeetingModelError{MeetingModelError::Kind::Unavailable, "Murmel is shutting down"});
    const auto settings = s->settings.get();
    auto resolved = meetings::meeting_pipeline::resolve_meeting_model(
        models::recommended_model().id, settings.native_model, settings.language, [](const std::string& id) {
          auto ready = app::native_model_ready(id);
          return ready ? std::optional(meetings::meeting_pipeline::ResolvedModel{ready->id, ready->path})
                       : std::nullopt;
        });
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    auto asr = std::make_shared<meetings::meeting_asr::WarmEngineChunkAsr>(
        *s->transcription, resolved->id, resolved->path, std::string("en"), std::nullopt);
    return meetings::meeting_pipeline::LoadedEngine{resolved->id, std::move(asr)};
  };
  deps.vad = [weak]() -> std::expected<std::shared_ptr<audio::vad::ZuzezActivity>, std::string> {
    auto s = weak.lock();
    if (!s) return std::unexpected(std::string("the Silero VAD is not loaded"));
    auto warm = app::warm_vad_hook(*s);
    if (!warm) return std::unexpected(std::move(warm.error()));
    return std::shared_ptr<audio::vad::ZuzezActivity>(std::move(*warm));
  };
  deps.demand = state->transcription;
  deps.should_stop = [] { return false; };
  // Until the window shell runs there are no pages, and the event is dropped.
  deps.on_progress = [](const meetings::meeting_pipeline::MeetingProgressEvent& event) {
    if (const auto* d = app::notes_desktop(); d && d->pages)
      (void)d->pages->emit("meeting:progress", nlohmann::json(meetings::meeting_pipeline::to_json(event)));
  };
  deps.on_finished = std::move(on_finished);
  return deps;
}

void install_pipeline(const std::shared_ptr<app::AppState>& state, const std::filesystem::path& meetings_dir) {
  std::weak_ptr<app::AppState> weak = state;
  auto deps = pipeline_deps(state, meetings_dir, [weak](const std::string& id) {
    if (auto s = weak.lock()) app::on_meeting_finished(*s, id);
  });
  if (!meetings::meeting_pipeline::INSTALLED.set(meetings::meeting_pipeline::spawn(std::move(deps))))
    base::logging::warn(kTarget, "meeting pipeline: already installed; the new one is dropped");
}

void quit_pipeline() {
  meetings::meeting_pipeline::QUIT.store(true);
  if (const auto* pipeline = meetings::meeting_pipeline::INSTALLED.get())
    (void)pipeline->shutdown(std::chrono::milliseconds(0));
}

void await_pipeline(std::chrono::milliseconds budget) {
  if (const auto* pipeline = meetings::meeting_pipeline::INSTALLED.get()) (void)pipeline->shutdown(budget);
}

}  // namespace app::meeting_wiring
