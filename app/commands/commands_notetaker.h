#pragma once
// The notetaker's set-up screens and the meeting offers, as the pages reach them: whether
// meeting notes can run here, the set-up checklist, the system-audio set-up run, the
// one-time consent notice, the detection switches, calendar access, the pending offer
// and its answer; and the reopening of the set-up card.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/commands/commands_meetings.h"
#include "app/dispatcher.h"
#include "meetings/meeting_detect.h"
#include "permissions/mic_auth.h"
#include "platform/calendar_store.h"

namespace app::commands {

struct NotetakerContext {
  MeetingContext meeting;  // the state (settings, database) and the start of an accepted offer
  std::shared_ptr<platform::CalendarStore> calendar;
  std::function<permissions::os_version_gate::SystemAudioGate()> system_audio_gate;
  // The system-audio set-up run; blocks for the probe.
  std::function<storage::meetings::SetupVerdict()> system_audio_probe;
  std::function<std::string(std::string_view)> named;  // the running copy's name in advice
  meetings::meeting_detect::Desktop offers;            // events and the pill, for answered offers
  meetings::meeting_detect::OfferStore* store = nullptr;  // the process's store when unset
  std::function<void()> wake_detector;
};

// Whether meeting notes can run for a microphone-only meeting and for one with system
// audio: {"available", "message", "systemAudioAvailable", "systemAudioMessage"}.
nlohmann::ordered_json notetaker_status(const std::optional<std::string>& model_id,
                                        const std::optional<std::string>& language,
                                        const permissions::os_version_gate::SystemAudioGate& gate);

inline constexpr std::string_view kCalendarFirst =
    "Connect your calendar from the Meetings setup card first. Murmel never asks for calendar access from Settings.";

// notetaker_status, notetaker_setup_state, save_notetaker_setup, system_audio_setup,
// run_system_audio_setup, meeting_consent, acknowledge_meeting_consent,
// meeting_detect_settings, set_meeting_detect_settings, pending_meeting_offer,
// meeting_offer_respond and connect_calendar.
void add_notetaker_handlers(dispatcher::Handlers& handlers, NotetakerContext context);

// The Help item "Set up Notetaker": the card un-dismissed, the main window presented on
// the Meetings page, and the card told to show.
struct ReopenDesktop {
  std::function<void()> present_main;
  std::function<void(std::string_view event, const nlohmann::json& payload)> emit;  // to every window
};
void reopen_notetaker_setup(storage::db::Database& db, const ReopenDesktop& desktop);

}  // namespace app::commands
