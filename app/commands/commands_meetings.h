#pragma once
// Meeting control from the pages, the tray, the meeting chord and accepted offers: the
// five meeting commands, the start and toggle paths they share, the status sink that
// turns each controller snapshot into the "meeting" event, the pill's meeting flag and
// the tray's meeting item, and the "meetings" consumer of sleep and wake.
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "meetings/meeting_control.h"

namespace app::meeting_status_sink {
// What the tray's meeting item last showed: true while it reads "Stop meeting".
inline std::atomic<bool> TRAY_SHOWS_RECORDING{false};
}  // namespace app::meeting_status_sink

namespace app::commands {

inline constexpr std::string_view kStillStartingUp = "Murmel is still starting up";

// The parts of the desktop a meeting touches. An unset member stands for something this
// process does not have (no windows, no pill, no tray); it is skipped.
struct MeetingDesktop {
  std::function<void(std::string_view event, const nlohmann::json& payload)> emit;  // to every window
  std::function<void(bool recording)> set_pill_meeting_flag;
  // Runs a job on the main thread, fire and forget.
  std::function<void(std::function<void()>)> post_main;
  // On the main thread: "Stop meeting" / "Record a meeting", the kind picker enabled when idle.
  std::function<void(bool recording)> relabel_tray;
  std::function<void(std::string title, std::string body)> notify;
  std::function<bool()> idle_pill_on;
  std::function<bool()> pill_hidden_by_user;
  std::function<void()> show_pill_for_recording;
  std::function<void(bool keep)> pill_after_recording;
  std::function<void()> withdraw_offer;      // any pending meeting offer
  std::function<void()> start_live_preview;  // of the meeting that just started
  std::function<std::string()> meeting_chord_label;
};

struct MeetingContext {
  std::shared_ptr<app::AppState> state;
  std::filesystem::path meetings_folder;
  std::shared_ptr<const MeetingDesktop> desktop = std::make_shared<MeetingDesktop>();
};

// The kind argument: "in_person" and "virtual" exactly, anything else unknown.
storage::meetings::MeetingKind kind_argument(const std::optional<std::string>& kind);
// The three kind-menu entries {"kind", "label", "menuId"}.
nlohmann::json meeting_kind_choices();

// The sink the set-up hands the controller.
meetings::meeting_control::StatusSink meeting_status_sink(std::shared_ptr<const MeetingDesktop> desktop);

std::expected<meetings::meeting_control::MeetingStatus, std::string> begin_meeting(
    const MeetingContext& context, const std::optional<std::string>& title, storage::meetings::MeetingKind kind);
std::expected<meetings::meeting_control::MeetingStatus, std::string> toggle_meeting(
    const MeetingContext& context, storage::meetings::MeetingKind kind);
// Runs `toggle_meeting` on the thread "murmel-meeting-toggle" and returns at once; an
// error is logged with `source` and posted as a notification. Answers the thread so a
// caller may wait for it; nothing is started when it cannot be.
std::thread toggle_meeting_off_thread(MeetingContext context, std::string source, storage::meetings::MeetingKind kind);

// start_meeting, stop_meeting, toggle_meeting_recording, meeting_status, meeting_kind_choices.
void add_meeting_handlers(dispatcher::Handlers& handlers, MeetingContext context);

// The process's meeting context, installed once the set-up made the controller; the
// tray and the meeting chord toggle through it.
void install_meeting_context(MeetingContext context);
std::optional<MeetingContext> installed_meeting_context();
// The "meetings" consumer of sleep and wake: keeps the sleep policy and stops a live
// meeting for sleep. Before `install_meeting_context` nothing happens.
meetings::meeting_control::SleepOutcome meetings_sleep_wake(meetings::meeting_control::SleepEvent event);

}  // namespace app::commands
