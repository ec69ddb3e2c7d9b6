#include "app/desktop.h"

#include <algorithm>
#include <cstdlib>

#include "app/activation.h"
#include "app/commands/commands_meetings.h"
#include "app/teardown.h"
#include "app/window_size.h"
#include "app/wiring/delivery_wiring.h"
#include "app/wiring/pill_wiring.h"
#include "base/app_paths.h"
#include "base/build_identity.h"
#include "base/logging.h"
#include "base/text.h"
#include "hotkeys/hotkey_table.h"
#include "permissions/watcher.h"
#include "storage/history.h"
#include "ui/web_assets.h"

namespace app::desktop {
namespace {

constexpr std::string_view kTarget = "murmel::setup";

// A tray choice goes to the tray record start-up made; without one nothing can act on it.
void run_tray_choice(std::string_view id) {
  if (const auto* tray = pill_wiring::TRAY.get()) {
    pill_wiring::on_menu_id(*tray, id);
    return;
  }
  base::logging::warn(kTarget, "tray: no command for menu id \"{}\"", id);
}

std::expected<void, std::string> build_tray(const SetupInputs& in) {
  auto& state = *in.state;
  ui::tray_menu::TrayState ts;
  ts.recording = state.is_recording.get();
  ts.hands_free = state.hands_free.get();
  ts.raw_available = raw_text_differs(state);
  state.raw_text_available.set(ts.raw_available);
  ts.capture_engine = meetings::meeting_control::ENGINE.get() != nullptr;
  ts.show_floating_pill = state.settings.get().show_floating_pill;
  ts.pill_hidden = state.pill_hide.is_hidden(std::chrono::steady_clock::now());
  ts.meeting_accelerator = hotkeys::hotkey_table::meeting_accelerator(state.settings.get().meeting_chord);
  auto tray = ui::tray_menu::build_menu(ts, [](std::string_view id) { run_tray_choice(id); });
  if (!tray) return std::unexpected(tray.error());
  pill_wiring::keep_tray_handles(state, *tray);
  auto icon = ui::tray_menu::build_icon(tray->menu, (in.data_root / "tray").string());
  if (!icon) return std::unexpected(icon.error());
  state.tray.set(*icon);
  return {};
}

}  // namespace

Shell make_shell(bool hide_main) {
  platform::GtkShellConfig config;
  config.windows = ui::window_specs();
  // The main window opens at the size it was last left at.
  const auto root = base::app_paths::resolve_from_env().root;
  for (auto& w : config.windows) {
    if (w.label != "main") continue;
    if (hide_main) w.visible = false;
    if (auto size = window_size::load(root)) {
      w.width = std::max(size->width, w.min_width);
      w.height = std::max(size->height, w.min_height);
    }
    w.resized = [root](int width, int height) {
      if (auto saved = window_size::save(root, {width, height}); !saved)
        base::logging::warn(kTarget, "the main window's size was not kept: {}", saved.error());
    };
  }
  config.assets = ui::serve_asset;
  Shell out;
  if (std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY")) {
    if (auto gtk = platform::GtkShell::create(std::move(config))) {
      out.windows = gtk.get();
      out.shell = std::move(gtk);
      return out;
    }
    base::logging::warn(kTarget, "no display could be opened — running without windows");
  }
  out.shell = std::make_unique<platform::HeadlessShell>();
  return out;
}

bool raw_text_differs(app::AppState& state) {
  if (!state.db) return false;
  auto page = storage::db::list_transcripts_page(*state.db, 1, std::nullopt, std::nullopt);
  if (!page || page->empty()) return false;
  const auto& e = page->front();
  if (!e.raw_text) return false;
  const auto raw = base::text::trim_ascii(*e.raw_text);
  return !raw.empty() && raw != base::text::trim_ascii(e.text);
}

std::expected<Wiring, std::string> setup_hook(Shell& shell, const SetupInputs& in) {
  Wiring wiring;
  platform::GtkShell* windows = shell.windows;

  // Launch at login follows the setting, read under its lock.
  in.state->settings.with(
      [&](const base::AppSettings& s) { settings_changes::apply_autostart(in.autostart, s.autostart); });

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
  // sleeps; a live meeting is stopped; permissions may have changed while asleep.
  auto hub = std::make_shared<power::SleepWakeHub>();
  hub->subscribe("dictation", [park = in.dictation_will_sleep](power::SleepEvent e) {
    if (e == power::SleepEvent::WillSleep && park) park();
  });
  hub->subscribe("meetings", [](power::SleepEvent e) {
    (void)commands::meetings_sleep_wake(e == power::SleepEvent::WillSleep
                                            ? meetings::meeting_control::SleepEvent::WillSleep
                                            : meetings::meeting_control::SleepEvent::DidWake);
  });
  hub->subscribe("permissions", [](power::SleepEvent e) {
    if (e == power::SleepEvent::DidWake) permissions::poke_watch(permissions::WatchReason::Wake);
  });
  // With windows, GTK's loop on this thread delivers the signals; without a display the
  // main thread's loop is not GLib's, so the observer brings a loop of its own.
  power::install_sleep_wake_observer(hub, in.bus_address,
                                     windows ? power::SignalLoop::Caller : power::SignalLoop::OwnThread);

  // The tray exists only beside windows: without a display there is no status bar.
  if (windows)
    if (auto tray = build_tray(in); !tray) return std::unexpected(tray.error());
  // The floating pill takes its dock and shows, or not, once the tray is there.
  if (const auto* tray = pill_wiring::TRAY.get()) pill_wiring::setup_pill(**tray);

  if (in.smoke && windows) {
    auto hook = platform::ScriptHook::start(
        platform::script_hook_path(in.data_root),
        [windows](std::string window, std::string script, std::function<void(platform::ScriptResult)> done) {
          windows->evaluate(std::move(window), std::move(script), std::move(done));
        });
    if (hook) {
      wiring.script_hook = std::move(*hook);
      base::logging::info(kTarget, "smoke: script hook listening on {}",
                          platform::script_hook_path(in.data_root).string());
    } else {
      base::logging::warn(kTarget, "smoke: script hook not available ({})", hook.error());
    }
  }

  base::logging::info(kTarget, "Murmel v{} — Dictate island (GTK top-level window)", base::build_identity::kVersion);
  return wiring;
}

}  // namespace app::desktop
