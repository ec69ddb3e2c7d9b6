#include "app/wiring/hotkey_wiring.h"

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "app/commands/commands_meetings.h"
#include "app/wiring/delivery_wiring.h"
#include "audio/capture_worker.h"
#include "base/logging.h"
#include "base/run_program.h"
#include "delivery/focus.h"
#include "delivery/scratchpad.h"
#include "dictation/app_status.h"
#include "dictation/take_controls.h"
#include "dictation/take_edges.h"
#include "hotkeys/hotkey_table.h"
#include "hotkeys/ptt_tap.h"
#include "permissions/tap_seam.h"
#include "platform/event_tap.h"
#include "platform/fed_event_tap.h"
#include "platform/key_names.h"
#include "storage/history_commands.h"

namespace app::hotkey_wiring {
namespace {

constexpr std::string_view kTarget = "murmel::hotkeys::app";

hotkeys::ptt::PttBinding ptt_of(settings_changes::PttBinding b) {
  switch (b) {
    case settings_changes::PttBinding::Fn:
      return hotkeys::ptt::PttBinding::Fn;
    case settings_changes::PttBinding::FnOrFnControl:
      return hotkeys::ptt::PttBinding::FnOrFnControl;
    case settings_changes::PttBinding::FnControl:
      break;
  }
  return hotkeys::ptt::PttBinding::FnControl;
}

hotkeys::ptt::CommandBinding command_of(settings_changes::CommandBinding b) {
  switch (b) {
    case settings_changes::CommandBinding::Option:
      return hotkeys::ptt::CommandBinding::Option;
    case settings_changes::CommandBinding::Off:
      return hotkeys::ptt::CommandBinding::Off;
    case settings_changes::CommandBinding::Command:
      break;
  }
  return hotkeys::ptt::CommandBinding::Command;
}

// Work that may block (a paste waits for the target to read it) runs off the pump.
void off_thread(std::function<void()> job) {
  try {
    std::thread(std::move(job)).detach();
  } catch (const std::system_error& e) {
    base::logging::warn(kTarget, "history action not started: {}", e.what());
  }
}

}  // namespace

nlohmann::json desktop_bindings(const std::string& program, const std::string& keysym) {
  nlohmann::json commands = nlohmann::json::array();
  const std::string word = hotkeys::remote_keys::command_word(program);
  for (const auto& c : hotkeys::remote_keys::commands())
    commands.push_back({{"command", fmt::format("{} {}", word, c.args)}, {"what", std::string(c.what)}});
  return {{"program", word},
          {"keysym", keysym},
          {"swayLines", hotkeys::remote_keys::sway_lines(program, keysym)},
          {"commands", std::move(commands)}};
}

std::string program_for_bindings() {
  // The bare name when the command search finds this very program, else its full path.
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return "murmel";
  // The key commands' own small program, where it lies beside this one: it hands a key
  // over in milliseconds, where this program's libraries take a noticeable while to load.
  if (const auto key = self.parent_path() / "murmel-key"; std::filesystem::is_regular_file(key, ec)) {
    if (const auto found = base::run_program::find_on_path("murmel-key"))
      if (std::filesystem::equivalent(*found, key, ec)) return "murmel-key";
    return key.string();
  }
  if (const auto found = base::run_program::find_on_path("murmel")) {
    if (std::filesystem::equivalent(*found, self, ec)) return "murmel";
  }
  return self.string();
}

std::shared_ptr<hotkeys::hotkey_service::Service> make_service(const Inputs& in) {
  hotkeys::hotkey_service::Context ctx;
  ctx.state = in.state;
  ctx.privacy = in.privacy;
  ctx.smoke_armed = in.smoke_armed;
  ctx.release_smoke_armed = in.release_smoke_armed;
  ctx.actions.spawn_release_smoke = in.spawn_release_smoke;
  ctx.take = std::make_shared<dictation::take::TakeEnv>();
  if (platform::WindowShell* shell = in.shell) {
    ctx.post_main = [shell](std::function<void()> task) { shell->run_on_main(std::move(task)); };
    ctx.on_main = [shell] { return shell->on_main_thread(); };
  }
  // Keys passed on by the desktop's own bindings ("murmel --ptt press") join whatever
  // listener the session has: the X11 one, the portal's, or none (a Wayland desktop with
  // neither, whose bindings run the command). The session's own listener, where it has
  // one, must start for the tap to count as working. Each press opens the microphone at once.
  std::shared_ptr<platform::EventTap> inner = in.tap;
  if (!inner && !in.shortcuts && in.has_display) inner = platform::make_x11_event_tap();
  auto keys = std::make_shared<platform::FedEventTap>(inner, inner != nullptr);
  ctx.fed_keys = keys;
  hotkeys::ptt::install_event_tap(keys, [] { audio::record::open_for_press(); });
  if (in.shortcuts) {
    ctx.shortcuts = in.shortcuts;
  } else if (in.has_display) {
    ctx.shortcuts = platform::make_x11_global_shortcuts(ctx.post_main);
  }
  auto svc = hotkeys::hotkey_service::Service::create(std::move(ctx));
  if (!svc) base::logging::panic("spawn the global-shortcut pump thread");
  return svc;
}

void fill_settings_hooks(settings_changes::Hooks& hooks, std::shared_ptr<hotkeys::hotkey_service::Service> svc) {
  hooks.shortcuts = svc->shortcut_ops();
  if (svc->context().shortcuts)
    hooks.rebind_dictate = [svc](const hotkeys::hotkey_table::LabeledChord& c) {
      return hotkeys::rebind_and_activate(svc->registrar(), c.chord, c.label, svc->sink());
    };
  hooks.set_ptt_binding = [](settings_changes::PttBinding b) { hotkeys::ptt::set_binding(ptt_of(b)); };
  hooks.set_command_binding = [](settings_changes::CommandBinding b) {
    hotkeys::ptt::set_command_binding(command_of(b));
  };
}

void attach_take(hotkeys::hotkey_service::Service& svc, std::shared_ptr<dictation::take::TakeEnv> env,
                 std::shared_ptr<delivery::paste::Desktop> desktop, std::shared_ptr<storage::db::Database> db) {
  auto state = svc.context().state;
  hotkeys::hotkey_service::Actions a;
  a.spawn_release_smoke = svc.context().actions.spawn_release_smoke;
  a.start_recording = [env, state] { dictation::take::start_recording(env, state); };
  a.stop_take = [env, state] { dictation::take::stop_take_with(dictation::take::StopOrigin::Hotkey, env, state); };
  a.cancel_recording = [env, state] { dictation::take::cancel_recording(env, state); };
  a.cancel_take = [env, state] { (void)dictation::take::cancel_take(env, state); };
  a.toggle_hands_free = [env, state] {
    dictation::take::toggle_hands_free(env, state, dictation::take::StopOrigin::Hotkey);
  };
  // The meeting chord toggles off the key pump's thread; before the set-up made the
  // controller it says Murmel is still starting up.
  a.toggle_meeting = [] {
    auto context = commands::installed_meeting_context();
    if (!context) {
      base::logging::warn("murmel::hotkeys", "meeting toggle from the chord: {}", commands::kStillStartingUp);
      return;
    }
    auto thread = commands::toggle_meeting_off_thread(
        std::move(*context), hotkeys::hotkey_table::active_meeting().label, storage::meetings::MeetingKind::unknown);
    if (thread.joinable()) thread.detach();
  };
  // The pill, through whatever the take's shell seam holds when the step arrives.
  a.show_for_recording = [env] {
    if (env->shell.show_for_recording) env->shell.show_for_recording();
  };
  // Without a pill the hint still reaches the pages.
  a.show_hint = [env](const std::string& hint) {
    if (env->shell.show_hint)
      env->shell.show_hint(hint);
    else
      dictation::take::emit(*env, "ptt_hint", hint);
  };
  if (desktop) {
    a.open_scratchpad = [panels = desktop->panels] { return delivery::scratchpad::open(panels); };
    a.selected_text = [desktop] { return delivery::focus::selected_text(desktop->sources()); };
    auto delivery = delivery_wiring::history_delivery(desktop);
    a.paste_last = [db, delivery] { storage::history::paste_last_transcript(*db, delivery, off_thread); };
    a.paste_raw_last = [db, delivery] { storage::history::paste_raw_last_transcript(*db, delivery, off_thread); };
    a.copy_last = [db, delivery] { storage::history::copy_last_transcript(*db, delivery, off_thread); };
  }
  svc.fill_seam(env->hotkeys);
  svc.attach(env, std::move(a));
}

void add_handlers(dispatcher::Handlers& handlers, std::shared_ptr<hotkeys::hotkey_service::Service> svc) {
  handlers["hotkey_bindings"] = [svc](const dispatcher::Args&) -> app::dispatcher::Outcome {
    auto reply = nlohmann::json::parse(svc->bindings_report().dump());
    reply["desktopBindings"] = desktop_bindings(program_for_bindings(), platform::keys::ptt_keysym());
    return reply;
  };
}

void arm(std::shared_ptr<hotkeys::hotkey_service::Service> svc) {
  auto state = svc->context().state;
  auto env = svc->context().take;
  // The status goes out on a short thread of its own: a change may be reported from a
  // thread that must not wait (the key listener's).
  hotkeys::on_status_change([state, env] {
    try {
      std::thread([state, env] { dictation::take::emit_status(*env, *state); }).detach();
    } catch (const std::system_error&) {
    }
  });
  if (auto shortcuts = svc->context().shortcuts) {
    std::weak_ptr<hotkeys::hotkey_service::Service> weak = svc;
    shortcuts->set_handler([weak](const platform::KeyChord& k, platform::ChordState s) {
      if (auto strong = weak.lock()) strong->on_chord(k, s);
    });
  }
  permissions::tap_seam::connect({.re_arm = [svc] { svc->re_arm(); }, .delivering = hotkeys::ptt::tap_delivering});
  if (svc->context().post_main)
    svc->context().post_main([svc] { svc->arm_at_launch(); });
  else
    svc->arm_at_launch();
}

}  // namespace app::hotkey_wiring
