#include "app/background.h"

#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "app/startup.h"
#include "audio/vad.h"
#include "base/logging.h"
#include "base/threads.h"
#include "models/catalog.h"
#include "models/model_files.h"
#include "transcription/transcription.h"

namespace app {
namespace {
constexpr std::string_view kTarget = "murmel::startup";
}

std::optional<ReadyModel> native_model_ready(const std::string& model_id) {
  auto entry = models::find_model(model_id);
  if (!entry || !models::is_downloaded(*entry)) return std::nullopt;
  auto path = models::model_path(*entry);
  if (!path) return std::nullopt;
  return ReadyModel{entry->id, *path};
}

bool preload_engine_at_startup(transcription::TranscriptionManager& service, bool preload,
                               const std::optional<ReadyModel>& ready) {
  if (!preload) {
    base::logging::info(kTarget, "startup: ASR engine load deferred to the first dictation (MV80 lazy default)");
    return false;
  }
  if (!ready) {
    base::logging::info(kTarget, "startup: no downloaded ASR model — engine preload skipped");
    return false;
  }
  if (auto r = service.load(ready->id, ready->path); !r) {
    base::logging::warn(kTarget, "startup: ASR engine preload failed ({}) — the take path retries", r.error());
    return false;
  }
  base::logging::info(kTarget, "startup: ASR engine preloaded ({})", ready->id);
  return true;
}

std::vector<std::string> damaged_carried_models() {
  std::vector<std::string> found;
  for (const auto& m : models::catalog().models) {
    if (!m.bundled || models::is_downloaded(m)) continue;
    if (auto why = models::download_refusal(models::catalog(), m)) {
      base::logging::error(kTarget, "startup: {}", *why);
      found.push_back(std::move(*why));
    }
  }
  return found;
}

void engine_preload_task(const std::shared_ptr<AppState>& state) {
  // Said at once, not at the first take that needs the model.
  (void)damaged_carried_models();
  base::AppSettings settings = state->settings.get();
  preload_engine_at_startup(*state->transcription, settings.preload_model, native_model_ready(settings.native_model));
}

void warm_up_voice_activity(const std::shared_ptr<AppState>& state, const std::filesystem::path& root,
                            const VadModelSource& source) {
  auto model = source ? source(root) : models::ensure_silero_vad_model(root);
  if (!model) {
    base::logging::warn(kTarget, "startup: no silero VAD model — energy VAD only");
    return;
  }
  auto loaded = audio::vad::WarmVad::load(*model);
  if (!loaded) {
    base::logging::warn(kTarget, "startup: silero VAD load failed, energy VAD only: {}", loaded.error());
    return;
  }
  // The earlier detector, if any, is released outside the state's lock.
  auto earlier = state->warm_vad.replace(std::move(*loaded));
  base::logging::info(kTarget, "startup: warm silero VAD loaded from {}", model->string());
}

std::expected<std::shared_ptr<audio::vad::WarmVad>, std::string> warm_vad_hook(AppState& state) {
  auto detector = state.warm_vad.get();
  if (!detector) return std::unexpected("the Silero VAD is not loaded");
  return detector;
}

void spawn_notes_resume(std::function<void()> resume, std::chrono::milliseconds delay) {
  try {
    std::thread([resume = std::move(resume), delay] {
      base::set_current_thread_name("tv-summary-resume");
      std::this_thread::sleep_for(delay);
      resume();
    }).detach();
  } catch (const std::system_error&) {
    // Without the thread, unfinished notes simply wait for the next launch.
  }
}

void reemit_status_after_hotkey_change(std::function<void()> emit_status) {
  try {
    std::thread(std::move(emit_status)).detach();
  } catch (const std::system_error&) {
    base::logging::panic("failed to spawn thread");
  }
}

const std::filesystem::path& installed_executable() {
  static const std::filesystem::path path = [] {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
  }();
  return path;
}

std::string exec_self() {
  auto args = process_args();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto& installed = installed_executable();
  // Every descriptor we hold is close-on-exec, so the instance lock and the handoff
  // socket are released as the new image starts.
  ::execv(installed.empty() ? "/proc/self/exe" : installed.c_str(), argv.data());
  return std::strerror(errno);
}

void relaunch_app() {
  const std::string why = exec_self();
  base::logging::error(kTarget, "relaunch failed: {}", why);
  std::_Exit(1);
}

}  // namespace app
