#pragma once
// The dictation take as the rest of the application reaches it: the record of what a
// take may use (built once at start-up from the process's real services) and the
// dictation commands the pages call.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "dictation/take_seams.h"
#include "platform/privacy_probes.h"

namespace app::main_thread {
class Notifier;
}

namespace app::commands {

struct DictationWiring {
  std::shared_ptr<base::events::Emitter> emitter;        // null: no pages to tell
  std::shared_ptr<main_thread::Notifier> notifier;       // null: no notifications
  std::function<bool()> smoke_armed;
  std::shared_ptr<platform::PrivacyProbes> privacy;  // null: Accessibility counts as granted
};

// How long one answer of the Accessibility probe serves the status.
inline constexpr std::chrono::milliseconds kAccessibilityFresh{1000};

// The take's record with the catalog, the settings file, the polish model service, the
// data root's folders, the Accessibility grant from the desktop's probe and the given
// pages and notifications; text delivery and the hotkeys are filled in by their own
// subsystems.
std::shared_ptr<dictation::take::TakeEnv> make_take_env(const DictationWiring& wiring);

// `get_status`, `cancel_transcription` and `manual_toggle`, and the kept takes' commands.
void add_dictation_handlers(dispatcher::Handlers& handlers, std::shared_ptr<app::AppState> state,
                            dictation::take::AppHandle app);

}  // namespace app::commands
