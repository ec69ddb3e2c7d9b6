#pragma once
// Work that start-up hands off the main thread: the engine preload, the voice-activity
// warm-up and the delayed resumption of meeting notes; and the relaunch.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.h"

namespace transcription {
class TranscriptionManager;
}

namespace app {

// A catalog model whose files are on disk.
struct ReadyModel {
  std::string id;
  std::filesystem::path path;
};

// The ready model for `model_id`, when the catalog knows it and it is downloaded.
std::optional<ReadyModel> native_model_ready(const std::string& model_id);

// Loads the engine when `preload` asks for it and a ready model exists; true when it loaded.
bool preload_engine_at_startup(transcription::TranscriptionManager& service, bool preload,
                               const std::optional<ReadyModel>& ready);

// The preload task for the blocking pool: reads the settings and preloads.
// The sentence for each model that comes with the program whose file beside the program
// is missing or damaged, each also logged as an error.
std::vector<std::string> damaged_carried_models();

void engine_preload_task(const std::shared_ptr<AppState>& state);

// Where the warm-up gets the voice-activity model file from the data root.
using VadModelSource = std::function<std::optional<std::filesystem::path>(const std::filesystem::path& root)>;

// The voice-activity warm-up: fills `warm_vad` when a model can be had (by default from
// `models::ensure_silero_vad_model`).
void warm_up_voice_activity(const std::shared_ptr<AppState>& state, const std::filesystem::path& root,
                            const VadModelSource& source = {});

// What the meeting pipeline asks of the warm voice-activity slot.
std::expected<std::shared_ptr<audio::vad::WarmVad>, std::string> warm_vad_hook(AppState& state);

// Starts "tv-summary-resume", which waits `delay` and then runs `resume` (the
// resumption of unfinished notes) once.
void spawn_notes_resume(std::function<void()> resume, std::chrono::milliseconds delay = std::chrono::seconds(20));

// Re-emits the status on a short-lived thread of its own after a hotkey status change,
// never on the thread that reported the change.
void reemit_status_after_hotkey_change(std::function<void()> emit_status);

// Where this program is installed, read once: start-up asks first, before any update
// can be installed. An update renames the new program over this path, after which
// /proc/self/exe names the deleted old one, so a relaunch runs this path instead.
// Empty when it could not be read.
const std::filesystem::path& installed_executable();
// Replaces this process with a fresh start of the installed program (a newly installed
// update included) with the same arguments; returns only when that failed, with the
// reason.
std::string exec_self();
// Starts the application again in place of this process; never returns.
[[noreturn]] void relaunch_app();

}  // namespace app
