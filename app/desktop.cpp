#include "app/desktop.h"

#include <cstdlib>

#include "app/activation.h"
#include "app/build_identity.h"
#include "app/delivery_wiring.h"
#include "app/logging.h"
#include "app/teardown.h"
#include "permissions/watcher.h"
#include "storage/history.h"
#include "ui/web_assets.h"

namespace desktop {
namespace {

constexpr std::string_view kTarget = "murmel::setup";

std::string_view trimmed(std::string_view s) {
  const auto* ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

void emit(Shell& shell, std::string_view name, const nlohmann::json& payload) {
  if (shell.windows) shell.windows->emit(name, payload);  // a failed emit is dropped
}

// What a tray choice does in this build; the commands of subsystems that are not part
// of it say so in the log.
void run_tray_choice(Shell& shell, std::string_view id) {
  platform::WindowShell& s = *shell.shell;
  using tray_menu::TrayCommand;
  const tray_menu::Item* row = tray_menu::item(id);
  if (!row || row->command == TrayCommand::None) {
    for (const auto& k : tray_menu::kKindChoices)
      if (k.id == id) {
        logging::warn(kTarget, "tray: meetings are not available in this build");
        return;
      }
    logging::warn(kTarget, "tray: no command for menu id \"{}\"", id);
    return;
  }
  switch (row->command) {
    case TrayCommand::Show:
      lifecycle::present_main_window(s, lifecycle::TrayOpen{});
      break;
    case TrayCommand::History:
    case TrayCommand::Settings:
      lifecycle::present_main_window(s, lifecycle::TrayOpen{});
      emit(shell, "navigate", row->command == TrayCommand::History ? "home" : "settings");
      break;
    case TrayCommand::Shortcuts:
      if (auto* main = s.window("main")) {
        main->show();
        main->set_focus();
      }
      emit(shell, "navigate", "settings");
      emit(shell, "settings-tab", "shortcut");
      break;
    case TrayCommand::Quit:
      s.request_exit();
      break;
    default:
      logging::warn(kTarget, "tray: \"{}\" is not available in this build", id);
      break;
  }
}

std::expected<void, std::string> build_tray(Shell& shell, const SetupInputs& in) {
  auto& state = *in.state;
  tray_menu::TrayState ts;
  ts.recording = state.is_recording.get();
  ts.hands_free = state.hands_free.get();
  ts.raw_available = raw_text_differs(state);
  state.raw_text_available.set(ts.raw_available);
  ts.capture_engine = false;  // no meeting capture engine in this build
  ts.show_floating_pill = state.settings.get().show_floating_pill;
  ts.pill_hidden = state.pill_hide.is_hidden(std::chrono::steady_clock::now());
  auto tray = tray_menu::build_menu(ts, [&shell](std::string_view id) { run_tray_choice(shell, id); });
  if (!tray) return std::unexpected(tray.error());
  state.tray_toggle_item.set(tray->toggle);
  state.tray_hands_free_item.set(tray->hands_free);
  state.tray_paste_raw_item.set(tray->paste_raw);
  state.tray_hide_pill_item.set(tray->hide_pill);
  state.tray_show_pill_item.set(tray->show_pill);
  state.tray_meeting_item.set(tray->meeting);
  state.tray_meeting_kind_menu.set(tray->meeting_kind);
  state.tray_notes_ready_item.set(tray->notes_ready);
  state.tray_menu.set(tray->menu);
  auto icon = tray_menu::build_icon(tray->menu, (in.data_root / "tray").string());
  if (!icon) return std::unexpected(icon.error());
  state.tray.set(*icon);
  return {};
}

}  // namespace

Shell make_shell(bool hide_main) {
  platform::GtkShellConfig config;
  config.windows = ui::window_specs();
  if (hide_main)
    for (auto& w : config.windows)
      if (w.label == "main") w.visible = false;
  config.assets = ui::serve_asset;
  Shell out;
  if (std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY")) {
    if (auto gtk = platform::GtkShell::create(std::move(config))) {
      out.windows = gtk.get();
      out.shell = std::move(gtk);
      return out;
    }
    logging::warn(kTarget, "no display could be opened — running without windows");
  }
  out.shell = std::make_unique<platform::HeadlessShell>();
  return out;
}

bool raw_text_differs(murmel::AppState& state) {
  if (!state.db) return false;
  auto page = db::list_transcripts_page(*state.db, 1, std::nullopt, std::nullopt);
  if (!page || page->empty()) return false;
  const auto& e = page->front();
  if (!e.raw_text) return false;
  const auto raw = trimmed(*e.raw_text);
  return !raw.empty() && raw != trimmed(e.text);
}

std::expected<Wiring, std::string> setup_hook(Shell& shell, const SetupInputs& in) {
  Wiring wiring;
  platform::GtkShell* windows = shell.windows;

  // The windows carry no application menu, so the notetaker entry has no Help menu.
  logging::warn(kTarget, "help menu: the app has no menu; Set up Notetaker is not reachable from Help");

  // Launch at login follows the setting, read under its lock.
  in.state->settings.with([&](const murmel::AppSettings& s) { settings_changes::apply_autostart(in.autostart, s.autostart); });

  // The scratchpad only hides when closed, and forgets its focused note when it loses
  // the focus.
  if (windows && windows->window("scratchpad")) delivery_wiring::attach_scratchpad_hook(*windows);

  // The main window is shown at start, and closing it only hides it; the first time,
  // the page is told so it can say where Murmel went.
  if (windows && windows->window("main")) {
    auto* main = windows->window("main");
    if (in.release_smoke) {
      windows->hide("main");
    } else {
      main->show();
      main->set_focus();
    }
    windows->set_window_hook("main", [windows, root = in.data_root](platform::WindowEvent e) {
      if (e == platform::WindowEvent::FocusGained) permissions::poke_watch(permissions::WatchReason::Focus);
      if (e != platform::WindowEvent::CloseRequested) return;
      windows->hide("main");
      if (lifecycle::HIDE_HINT.note_hide(root)) windows->emit("window_hidden_hint", nullptr);
    });
  }

  // Sleep and wake. A recording take is parked as a cancelled take before the machine
  // sleeps; meetings are not part of this build; permissions may have changed while
  // asleep.
  auto hub = std::make_shared<power::SleepWakeHub>();
  hub->subscribe("dictation", [park = in.dictation_will_sleep](power::SleepEvent e) {
    if (e == power::SleepEvent::WillSleep && park) park();
  });
  hub->subscribe("meetings", [](power::SleepEvent) {});
  hub->subscribe("permissions", [](power::SleepEvent e) {
    if (e == power::SleepEvent::DidWake) permissions::poke_watch(permissions::WatchReason::Wake);
  });
  power::install_sleep_wake_observer(hub, in.bus_address);

  // The tray exists only beside windows: without a display there is no status bar.
  if (windows)
    if (auto tray = build_tray(shell, in); !tray) return std::unexpected(tray.error());

  if (in.smoke && windows) {
    auto hook = platform::ScriptHook::start(
        platform::script_hook_path(in.data_root),
        [windows](std::string window, std::string script, std::function<void(platform::ScriptResult)> done) {
          windows->evaluate(std::move(window), std::move(script), std::move(done));
        });
    if (hook) {
      wiring.script_hook = std::move(*hook);
      logging::info(kTarget, "smoke: script hook listening on {}", platform::script_hook_path(in.data_root).string());
    } else {
      logging::warn(kTarget, "smoke: script hook not available ({})", hook.error());
    }
  }

  logging::info(kTarget, "Murmel v{} — NSPanel Dictate island (GTK top-level window)", build_identity::kVersion);
  return wiring;
}

}  // namespace desktop
