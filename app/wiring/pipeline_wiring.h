#pragma once
// The meeting transcription pipeline as the application runs it: the hooks it is given
// at start-up, its installation, and its end at quit.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/app_state.h"
#include "meetings/meeting_pipeline.h"

namespace app::meeting_wiring {

// The application's hooks: the meeting model resolved from the recommended model with
// the user's model as fallback, the warm voice-activity detector, the transcription
// service as engine demand, progress to the pages once they exist, and `on_finished`
// for meetings that end complete or partial. The hooks hold the state weakly.
meetings::meeting_pipeline::PipelineDeps pipeline_deps(const std::shared_ptr<app::AppState>& state,
                                                       const std::filesystem::path& meetings_dir,
                                                       std::function<void(const std::string& id)> on_finished);

// Start-up: spawns the pipeline (first job after 30 s) and installs it process-wide.
void install_pipeline(const std::shared_ptr<app::AppState>& state, const std::filesystem::path& meetings_dir);

// Quit: from here on no job starts and a running one stops at its next window.
void quit_pipeline();
// Quit, after the engine drained: waits up to `budget` for the worker to end.
void await_pipeline(std::chrono::milliseconds budget);

}  // namespace app::meeting_wiring
