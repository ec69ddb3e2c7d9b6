#include "app/commands/commands_meetings.h"

#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "base/logging.h"
#include "base/threads.h"

namespace app::commands {
namespace {

constexpr std::string_view kTarget = "murmel::meetings";

using meetings::meeting_control::MeetingController;
using meetings::meeting_control::MeetingStatus;

std::shared_ptr<MeetingController> controller_of(const MeetingContext& c) {
  auto* slot = c.state->meeting_controller.get();
  return slot ? *slot : nullptr;
}

// After a meeting ends the pill settles as after a take, unless the user hid it.
void settle_pill(const MeetingDesktop& d) {
  if (d.pill_hidden_by_user && d.pill_hidden_by_user()) return;
  if (d.pill_after_recording) d.pill_after_recording(d.idle_pill_on && d.idle_pill_on());
}

void show_pill(const MeetingDesktop& d) {
  if (d.idle_pill_on && d.idle_pill_on() && d.show_pill_for_recording) d.show_pill_for_recording();
}

// A start that cannot record says why in a sentence for the person (no sound server, no
// microphone): the page shows it as written.
dispatcher::Outcome answer(const std::expected<MeetingStatus, std::string>& r) {
  if (!r) return std::unexpected(dispatcher::CommandError::refused(r.error()).to_json());
  return nlohmann::json::parse(r->to_json().dump());
}

struct SleepCell {
  std::mutex mu;
  meetings::meeting_control::SleepPolicy policy = 0;
  std::optional<MeetingContext> context;
};
SleepCell& sleep_cell() {
  static SleepCell cell;
  return cell;
}

}  // namespace

storage::meetings::MeetingKind kind_argument(const std::optional<std::string>& kind) {
  if (kind == "in_person") return storage::meetings::MeetingKind::in_person;
  if (kind == "virtual") return storage::meetings::MeetingKind::virtual_;
  return storage::meetings::MeetingKind::unknown;
}

nlohmann::json meeting_kind_choices() {
  auto out = nlohmann::json::array();
  for (auto [label, id, kind] : {std::tuple{"In person", "meeting_start_in_person", "in_person"},
                                 std::tuple{"Virtual", "meeting_start_virtual", "virtual"},
                                 std::tuple{"Not sure", "meeting_start_unknown", "unknown"}}) {
    nlohmann::ordered_json j;
    j["kind"] = kind;
    j["label"] = label;
    j["menuId"] = id;
    out.push_back(nlohmann::json::parse(j.dump()));
  }
  return out;
}

meetings::meeting_control::StatusSink meeting_status_sink(std::shared_ptr<const MeetingDesktop> desktop) {
  return [desktop](const MeetingStatus& s) {
    if (desktop->emit) desktop->emit("meeting", nlohmann::json::parse(s.to_json().dump()));
    if (desktop->set_pill_meeting_flag) desktop->set_pill_meeting_flag(s.recording);
    if (meeting_status_sink::TRAY_SHOWS_RECORDING.exchange(s.recording) == s.recording) return;
    if (desktop->post_main && desktop->relabel_tray)
      desktop->post_main([desktop, recording = s.recording] { desktop->relabel_tray(recording); });
  };
}

std::expected<MeetingStatus, std::string> begin_meeting(const MeetingContext& c,
                                                        const std::optional<std::string>& title,
                                                        storage::meetings::MeetingKind kind) {
  auto controller = controller_of(c);
  if (!controller) return std::unexpected(std::string(kStillStartingUp));
  if (controller->is_recording()) return controller->status();
  if (auto id = controller->start_with_kind(c.meetings_folder, title, kind); !id) return std::unexpected(id.error());
  const auto& d = *c.desktop;
  if (d.start_live_preview) d.start_live_preview();
  auto status = controller->status();
  if (d.withdraw_offer) d.withdraw_offer();
  show_pill(d);
  return status;
}

std::expected<MeetingStatus, std::string> toggle_meeting(const MeetingContext& c, storage::meetings::MeetingKind kind) {
  auto controller = controller_of(c);
  if (!controller) return std::unexpected(std::string(kStillStartingUp));
  const bool was = controller->is_recording();
  auto status = controller->toggle_with_kind(c.meetings_folder, std::nullopt, kind);
  if (!status) return status;
  const auto& d = *c.desktop;
  if (status->recording && !was) {
    if (d.withdraw_offer) d.withdraw_offer();
    show_pill(d);
    if (d.notify)
      d.notify("Recording this meeting",
               fmt::format("Stop with {} or the tray menu.", d.meeting_chord_label ? d.meeting_chord_label() : "Ctrl+Super+M"));
  } else if (!status->recording && was) {
    settle_pill(d);
  }
  return status;
}

std::thread toggle_meeting_off_thread(MeetingContext context, std::string source, storage::meetings::MeetingKind kind) {
  try {
    return base::spawn_named("murmel-meeting-toggle", [context = std::move(context), source = std::move(source), kind] {
      auto r = toggle_meeting(context, kind);
      if (r) return;
      base::logging::warn(kTarget, "meeting toggle from {}: {}", source, r.error());
      if (context.desktop->notify) context.desktop->notify("Murmel", r.error());
    });
  } catch (const std::system_error&) {
    return {};
  }
}

void add_meeting_handlers(dispatcher::Handlers& h, MeetingContext context) {
  h["start_meeting"] = [context](const dispatcher::Args& a) {
    return answer(begin_meeting(context, a.opt_str(0), kind_argument(a.opt_str(1))));
  };
  h["stop_meeting"] = [context](const dispatcher::Args&) -> app::dispatcher::Outcome {
    auto controller = controller_of(context);
    if (!controller) return answer(std::unexpected(std::string(kStillStartingUp)));
    if (controller->is_recording()) {
      auto stopped = controller->stop_inner("user stopped");
      if (!stopped && stopped.error() != meetings::meeting_control::kNotRecording)
        return dispatcher::fail(stopped.error());
      settle_pill(*context.desktop);
    }
    return answer(controller->status());
  };
  h["toggle_meeting_recording"] = [context](const dispatcher::Args& a) {
    return answer(toggle_meeting(context, kind_argument(a.opt_str(0))));
  };
  h["meeting_status"] = [context](const dispatcher::Args&) {
    if (auto controller = controller_of(context)) return answer(controller->status());
    // Before the set-up made the controller: a throw-away one tells whether the capture
    // engine is installed.
    MeetingController throwaway(context.state->db, [](const MeetingStatus&) {});
    return answer(throwaway.status());
  };
  h["meeting_kind_choices"] = [](const dispatcher::Args&) -> app::dispatcher::Outcome {
    return meeting_kind_choices();
  };
}

void install_meeting_context(MeetingContext context) {
  auto& cell = sleep_cell();
  std::lock_guard lock(cell.mu);
  cell.context = std::move(context);
}

std::optional<MeetingContext> installed_meeting_context() {
  auto& cell = sleep_cell();
  std::lock_guard lock(cell.mu);
  return cell.context;
}

meetings::meeting_control::SleepOutcome meetings_sleep_wake(meetings::meeting_control::SleepEvent event) {
  auto& cell = sleep_cell();
  std::lock_guard lock(cell.mu);
  if (!cell.context) return {};
  auto controller = controller_of(*cell.context);
  if (!controller) return {};
  const auto outcome = controller->on_sleep_wake(cell.policy, event);
  const auto name = meetings::meeting_control::sleep_event_name(event);
  using Kind = meetings::meeting_control::SleepOutcome::Kind;
  switch (outcome.kind) {
    case Kind::Stopped:
      base::logging::info(kTarget, "meeting finalized on {} (partial: stopped by sleep)", name);
      break;
    case Kind::Failed:
      base::logging::warn(kTarget, "meeting stop on {}: {}", name, outcome.error);
      break;
    case Kind::Woke:
      base::logging::info(kTarget, "woke after a sleep-paused meeting — resume is a new segment");
      break;
    case Kind::Nothing: break;
  }
  if (outcome.kind == Kind::Stopped || outcome.kind == Kind::Failed) settle_pill(*cell.context->desktop);
  return outcome;
}

}  // namespace app::commands
