#include "app/wiring/meeting_wiring.h"

#include "app/commands/commands_meeting_files.h"
#include "app/commands/commands_notetaker.h"
#include "app/main_thread.h"
#include "app/wiring/pill_wiring.h"
#include "base/app_paths.h"
#include "base/events.h"
#include "base/logging.h"
#include "hotkeys/hotkey_table.h"
#include "meetings/launch_recovery.h"
#include "meetings/meeting_control.h"
#include "meetings/meeting_detect.h"
#include "meetings/meeting_job.h"
#include "meetings/session_tap.h"
#include "permissions/mic_auth.h"
#include "permissions/naming.h"
#include "permissions/watcher.h"
#include "platform/privacy_probes.h"
#include "platform/window_shell.h"
#include "transcription/live_transcript.h"
#include "ui/tray.h"

namespace app::meeting_wiring {
namespace {

constexpr std::string_view kTarget = "murmel::startup";

// A stopped or recovered meeting with audio goes to the transcription pipeline; without
// one installed it keeps its "transcribing" state and the next launch queues it.
void queue_for_transcription(const std::string& id) {
  (void)meetings::meeting_pipeline::enqueue(id);
}

// What an offer touches: the pages, and the pill it shows on.
meetings::meeting_detect::Desktop offer_desktop(const std::shared_ptr<app::AppState>& state,
                                                const DesktopParts& parts) {
  meetings::meeting_detect::Desktop d;
  if (auto emitter = parts.emitter)
    d.emit = [emitter](std::string_view name, const nlohmann::json& payload) { return emitter->emit(name, payload); };
  if (auto tray = parts.tray) {
    d.show_pill = [tray] { ui::float_pill::show_for_recording(tray->pill); };
    // The pill stays for whatever else still needs it: a take, the worker, a meeting, or
    // the idle pill the user asked for.
    d.release_pill = [tray, weak = std::weak_ptr<app::AppState>(state)] {
      auto s = weak.lock();
      if (!s) return;
      const bool keep = s->is_recording.get() || s->busy.get() || ui::float_pill::DICTATING.load() ||
                        ui::float_pill::MEETING_RECORDING.load() ||
                        pill_wiring::idle_pill_on(*s, std::chrono::steady_clock::now());
      pill_wiring::after_recording(*tray, keep);
    };
  }
  return d;
}

}  // namespace

void install_engine_and_recover(const std::shared_ptr<storage::db::Database>& db,
                                const std::filesystem::path& meetings_folder,
                                std::shared_ptr<platform::PrivacyProbes> privacy) {
  meetings::meeting_control::SessionEngineDeps deps;
  deps.db = db;
  deps.system_audio_gate = [privacy] {
    return privacy && permissions::os_version_gate::system_audio_gate_now(*privacy).open;
  };
  deps.open_tap = [] { return meetings::meeting_control::open_meeting_tap(); };
  meetings::meeting_control::ENGINE.set(std::make_shared<meetings::meeting_control::SessionEngine>(std::move(deps)));

  if (auto n = meetings::meeting_control::recover_crashed_meetings_at_launch(*db, meetings_folder).size(); n > 0)
    base::logging::info(kTarget, "recover: {} crashed meeting(s) recovered", n);
  if (auto n =
          meetings::meeting_control::reconcile_stranded_meetings(
              *db, meetings_folder, {queue_for_transcription, meetings::meeting_pipeline::ledger_records_failed_window})
              .size();
      n > 0)
    base::logging::info(kTarget, "reconcile: {} stranded meeting(s) handled", n);
}

commands::MeetingContext add_handlers(dispatcher::Handlers& handlers, const std::shared_ptr<app::AppState>& state,
                                      const std::filesystem::path& data_root, DesktopParts parts) {
  auto desktop = std::make_shared<commands::MeetingDesktop>();
  if (auto emitter = parts.emitter) {
    desktop->emit = [emitter](std::string_view name, const nlohmann::json& payload) { (void)emitter->emit(name, payload); };
    if (state->transcription)
      desktop->start_live_preview = [emitter, manager = *state->transcription] {
        transcription::live_transcript::spawn(emitter, manager);
      };
  }
  if (auto* shell = parts.shell) {
    desktop->post_main = [shell](std::function<void()> job) { shell->run_on_main(std::move(job)); };
    // The tray's meeting item and kind picker, when the tray was built.
    desktop->relabel_tray = [weak = std::weak_ptr<app::AppState>(state)](bool recording) {
      auto s = weak.lock();
      if (!s) return;
      if (auto item = s->tray_meeting_item.get()) item->set_text(recording ? "Stop meeting" : "Record a meeting");
      if (auto kinds = s->tray_meeting_kind_menu.get()) kinds->set_enabled(!recording);
    };
  }
  if (auto notifier = parts.notifier)
    desktop->notify = [notifier](std::string title, std::string body) {
      main_thread::notify(*notifier, std::move(title), std::move(body));
    };
  desktop->meeting_chord_label = [] { return hotkeys::hotkey_table::active_meeting().label; };
  // A meeting that starts answers any pending offer's question.
  desktop->withdraw_offer = [offers = offer_desktop(state, parts)] {
    meetings::meeting_detect::detector().clear(offers, meetings::meeting_detect::Which::Any);
  };
  desktop->set_pill_meeting_flag = [](bool recording) { ui::float_pill::MEETING_RECORDING.store(recording); };
  desktop->pill_hidden_by_user = [state] { return state->pill_hide.is_hidden(std::chrono::steady_clock::now()); };
  desktop->idle_pill_on = [state] { return pill_wiring::idle_pill_on(*state, std::chrono::steady_clock::now()); };
  if (auto tray = parts.tray) {
    desktop->show_pill_for_recording = [tray] { ui::float_pill::show_for_recording(tray->pill); };
    desktop->pill_after_recording = [tray](bool keep) { pill_wiring::after_recording(*tray, keep); };
  }

  commands::MeetingContext context{state, base::app_paths::meetings_dir(), desktop};
  commands::add_meeting_handlers(handlers, context);
  commands::add_meeting_file_handlers(handlers, {state->db, data_root});
  return context;
}

void bind_tray(pill_wiring::Tray& tray) {
  tray.actions.toggle_meeting = [](std::string_view kind) -> std::expected<void, std::string> {
    auto context = commands::installed_meeting_context();
    if (!context) return std::unexpected(std::string(commands::kStillStartingUp));
    const auto k = commands::kind_argument(std::string(kind));
    // The item passes "unknown"; the picker names the kind chosen ("Not sure" also reads unknown).
    auto thread = commands::toggle_meeting_off_thread(std::move(*context),
                                                      kind == "unknown" ? "the tray item" : "the tray kind picker", k);
    if (thread.joinable()) thread.detach();
    return {};
  };
}

void create_controller(const commands::MeetingContext& context) {
  auto probe =
      std::make_shared<meetings::meeting_energy::SystemProbe>([] { return ui::float_pill::PILL_SHOWN.load(); });
  auto controller = std::make_shared<meetings::meeting_control::MeetingController>(
      context.state->db, commands::meeting_status_sink(context.desktop),
      meetings::meeting_control::ControllerOptions{std::move(probe), std::chrono::seconds(1),
                                                   &meetings::meeting_control::ENGINE, queue_for_transcription});
  context.state->meeting_controller.set(std::move(controller));
  commands::install_meeting_context(context);
}

void add_offer_handlers(dispatcher::Handlers& handlers, const commands::MeetingContext& context,
                        const DesktopParts& parts, std::shared_ptr<platform::PrivacyProbes> privacy) {
  if (parts.tray)
    parts.tray->pill.offer_pending = [] { return meetings::meeting_detect::detector().pending().has_value(); };
  commands::NotetakerContext n;
  n.meeting = context;
  n.calendar = platform::make_system_calendar();
  n.system_audio_gate = [privacy] {
    return privacy ? permissions::os_version_gate::system_audio_gate_now(*privacy)
                   : permissions::os_version_gate::SystemAudioGate{};
  };
  n.system_audio_probe = [privacy] {
    const bool open = privacy && permissions::os_version_gate::system_audio_gate_now(*privacy).open;
    return meetings::meeting_control::prewarm_system_audio(open, meetings::meeting_control::probe_system_audio, [] {
      permissions::poke_watch(permissions::WatchReason::Refusal);
    });
  };
  n.named = [](std::string_view text) { return permissions::named(text); };
  n.offers = offer_desktop(context.state, parts);
  n.wake_detector = [] { meetings::meeting_detect::wake(); };
  commands::add_notetaker_handlers(handlers, std::move(n));
}

void start_detection(const commands::MeetingContext& context, const DesktopParts& parts) {
  meetings::meeting_detect::DetectEnv env;
  env.db = context.state->db;
  env.recording = [] { return ui::float_pill::MEETING_RECORDING.load(); };
  env.calendar = platform::make_system_calendar();
  env.signals = meetings::call_signals::desktop_source();
  env.desktop = offer_desktop(context.state, parts);
  meetings::meeting_detect::start_watch(std::move(env));
}

void stop_at_exit(app::AppState& state) {
  meetings::meeting_detect::stop_watch();
  if (auto* controller = state.meeting_controller.get()) (*controller)->stop_if_running("app quit");
}

}  // namespace app::meeting_wiring
