#pragma once
// Meetings as start-up wires them: the capture engine and the recovery of meetings a
// crash cut short, the meeting commands with the parts of the desktop they touch, the
// controller made once the desktop exists, and its stop at quit.
#include <filesystem>
#include <memory>

#include "app/app_state.h"
#include "app/commands/commands_meetings.h"
#include "app/dispatcher.h"

namespace base::events { class Emitter; }
namespace platform {
class PrivacyProbes;
class WindowShell;
}  // namespace platform
namespace app::main_thread { class Notifier; }
namespace app::pill_wiring { struct Tray; }

namespace app::meeting_wiring {

// Fills the capture-engine slot, then adopts crashed recordings and reconciles
// stranded meetings (logging what was handled).
void install_engine_and_recover(const std::shared_ptr<storage::db::Database>& db,
                                const std::filesystem::path& meetings_folder,
                                std::shared_ptr<platform::PrivacyProbes> privacy);

struct DesktopParts {
  platform::WindowShell* shell = nullptr;
  std::shared_ptr<base::events::Emitter> emitter;  // none without windows
  std::shared_ptr<main_thread::Notifier> notifier;
  std::shared_ptr<pill_wiring::Tray> tray;  // the pill and the tray; none without windows
};
// The meeting commands and the meeting file commands.
commands::MeetingContext add_handlers(dispatcher::Handlers& handlers, const std::shared_ptr<app::AppState>& state,
                                      const std::filesystem::path& data_root, DesktopParts desktop);

// The tray's meeting item and kind picker toggle a meeting off their thread.
void bind_tray(pill_wiring::Tray& tray);

// The one controller, once the desktop exists; the tray, the chord and sleep reach it
// through the installed context from here on.
void create_controller(const commands::MeetingContext& context);

// Meeting offers: the store's events and pill, the pages' commands for the notetaker
// screens and offers, and the pill's question whether an offer waits. Before the
// controller exists an accepted offer answers that Murmel is still starting up.
void add_offer_handlers(dispatcher::Handlers& handlers, const commands::MeetingContext& context,
                        const DesktopParts& desktop, std::shared_ptr<platform::PrivacyProbes> privacy);

// The offer detector "murmel-meeting-detect", over the sound server, the process tree,
// the X display and the calendar; it honours the detection switches itself.
void start_detection(const commands::MeetingContext& context, const DesktopParts& desktop);

// The exit step "meeting_stop": the detector is joined, then a live meeting stopped.
void stop_at_exit(app::AppState& state);

}  // namespace app::meeting_wiring
