#include "app/wiring/pill_wiring.h"

#include <fmt/format.h>

#include <system_error>

#include <gio/gio.h>

#include "app/activation.h"
#include "app/commands/commands_notetaker.h"
#include "base/logging.h"
#include "base/threads.h"
#include "delivery/live_insert.h"
#include "dictation/take_controls.h"
#include "dictation/take_edges.h"
#include "platform/gtk_shell.h"
#include "storage/history_commands.h"
#include "ui/nudge.h"

namespace app::pill_wiring {
namespace {

constexpr std::string_view kTarget = "murmel::tray";
constexpr std::string_view kPillTarget = ui::float_pill::kTarget;
constexpr auto kHintShown = std::chrono::seconds(4);
constexpr std::string_view kNoCaptureEngine =
    "Meeting recording needs the capture engine — it is not installed in this build.";

using ui::tray_menu::TrayCommand;

void emit(const Tray& tray, std::string_view name, const nlohmann::json& payload) {
  if (tray.actions.emit) tray.actions.emit(name, payload);  // a failed emit is dropped
}

// Runs `fn` when set, else says the facility is missing.
void run_or_note(const std::function<void()>& fn, std::string_view what) {
  if (fn) {
    fn();
    return;
  }
  base::logging::warn(kTarget, "tray: {} is not available in this build", what);
}

bool take_running(app::AppState& state) {
  return state.is_recording.get() || state.busy.get();
}

void toggle_meeting(const Tray& tray, std::string_view source, std::string_view kind) {
  auto r = tray.actions.toggle_meeting ? tray.actions.toggle_meeting(kind)
                                       : std::expected<void, std::string>(std::unexpected(std::string(kNoCaptureEngine)));
  if (!r) base::logging::warn(kTarget, "meeting toggle from {}: {}", source, r.error());
}

void hide_pill_for_an_hour(const TrayHandle& tray) {
  auto& state = *tray->state;
  const auto token = state.pill_hide.hide_for_an_hour(tray->actions.now());
  if (!state.is_recording.get() && !state.busy.get() && !ui::float_pill::MEETING_RECORDING.load())
    after_recording(*tray, false);
  base::logging::info(kPillTarget, "pill: hidden for an hour (until restart or Show Pill Now)");
  sync_tray(*tray);
  auto started = tray->actions.spawn
                     ? tray->actions.spawn("tv-pill-unhide", [tray, token] { unhide_when_due(tray, token); })
                     : std::expected<void, std::string>(std::unexpected(std::string("no thread facility")));
  if (started) return;
  base::logging::warn(kPillTarget, "pill: could not arm the unhide timer ({}) — not hiding", started.error());
  state.pill_hide.show_now();
  after_recording(*tray, idle_pill_on(state, tray->actions.now()));
  sync_tray(*tray);
}

void show_pill_now(const TrayHandle& tray) {
  auto& state = *tray->state;
  if (state.pill_hide.show_now()) base::logging::info(kPillTarget, "pill: hide ended early");
  after_recording(*tray, idle_pill_on(state, tray->actions.now()) || take_running(state));
  sync_tray(*tray);
}

void open_feedback(const Tray& tray) {
  const std::string& url = tray.actions.feedback_url;
  // Only a web page is handed to the desktop: the address is a setting, and any other
  // scheme could start a program.
  if (!url.starts_with("https://")) {
    base::logging::warn(kTarget, "tray: the feedback address is not an https page — not opened");
    return;
  }
  if (!tray.actions.open_uri) return;
  (void)tray.actions.open_uri(url);  // a failure to open is ignored
}

}  // namespace

#ifndef MURMEL_FEEDBACK_URL
#error "MURMEL_FEEDBACK_URL is set by the build"
#endif
std::string_view feedback_url() { return MURMEL_FEEDBACK_URL; }

bool idle_pill_on(app::AppState& state, Clock::time_point now) {
  if (!state.settings.get().show_floating_pill) return false;
  const auto deadline = state.pill_hide.deadline();
  return !deadline || *deadline <= now;
}

std::string tray_tooltip(bool recording, bool hands_free, bool busy, bool secure_blocked) {
  if (recording && hands_free) return "Murmel — hands-free recording";
  if (recording) return "Murmel — recording";
  if (busy) return "Murmel — transcribing…";
  if (secure_blocked) return "Dictation paused — another program has grabbed the keyboard";
  return ui::tray_menu::initial_tooltip();
}

void after_recording(const Tray& tray, bool keep) {
  if (tray.pill.surface) ui::float_pill::after_recording(tray.pill, keep);
}

void on_menu_id(const TrayHandle& tray, std::string_view id) {
  if (const auto* row = ui::tray_menu::item(id); row && row->command != TrayCommand::None) {
    run_tray_command(tray, row->command);
    return;
  }
  for (const auto& k : ui::tray_menu::kKindChoices)
    if (k.id == id) {
      static constexpr std::string_view kKinds[] = {"virtual", "in_person", "unknown"};
      toggle_meeting(*tray, "the tray kind picker", kKinds[k.kind]);
      return;
    }
  base::logging::warn(kTarget, "tray: no command for menu id \"{}\"", id);
}

void run_tray_command(const TrayHandle& tray, TrayCommand command, std::string_view kind) {
  auto& state = *tray->state;
  const auto& a = tray->actions;
  switch (command) {
    case TrayCommand::Toggle:
      if (state.is_recording.get()) {
        state.hands_free.set(false);
        run_or_note(a.stop_take, "stopping dictation");
      } else {
        run_or_note(a.start_take, "dictation");
      }
      break;
    case TrayCommand::PasteLast: run_or_note(a.paste_last, "pasting the last transcript"); break;
    case TrayCommand::CopyLast: run_or_note(a.copy_last, "copying the last transcript"); break;
    case TrayCommand::PasteRaw: run_or_note(a.paste_raw, "undoing the AI edit"); break;
    case TrayCommand::MeetingToggle: toggle_meeting(*tray, "the tray item", kind); break;
    case TrayCommand::NotesReady:
      if (auto id = state.notes_ready_meeting.get()) open_meeting_notes_now(tray, *id);
      break;
    case TrayCommand::HandsFree: run_or_note(a.toggle_hands_free, "hands-free mode"); break;
    case TrayCommand::Show: run_or_note(a.present_main, "the main window"); break;
    case TrayCommand::History:
    case TrayCommand::Settings:
      run_or_note(a.present_main, "the main window");
      emit(*tray, "navigate", command == TrayCommand::History ? "home" : "settings");
      break;
    case TrayCommand::Shortcuts:
      if (a.focus_main) a.focus_main();
      emit(*tray, "navigate", "settings");
      emit(*tray, "settings-tab", "shortcut");
      break;
    case TrayCommand::NotetakerSetup: run_or_note(a.reopen_notetaker_setup, "the notetaker set-up"); break;
    case TrayCommand::HidePillHour: hide_pill_for_an_hour(tray); break;
    case TrayCommand::ShowPillNow: show_pill_now(tray); break;
    case TrayCommand::Feedback: open_feedback(*tray); break;
    case TrayCommand::Quit: run_or_note(a.quit, "quitting"); break;
    case TrayCommand::None: break;
  }
}

void sync_tray(const Tray& tray) {
  auto& state = *tray.state;
  const bool recording = state.is_recording.get();
  const bool busy = state.busy.get();
  const bool hands_free = state.hands_free.get();
  const bool secure = state.secure_input.get().blocked;
  const bool raw = state.raw_text_available.get();
  auto toggle = state.tray_toggle_item.get();
  auto hands = state.tray_hands_free_item.get();
  auto paste_raw = state.tray_paste_raw_item.get();
  auto hide = state.tray_hide_pill_item.get();
  auto show = state.tray_show_pill_item.get();
  const bool pill_setting = state.settings.get().show_floating_pill;
  const bool hidden = state.pill_hide.is_hidden(tray.actions.now());
  auto icon = state.tray.get();
  // The pill's watchers and the card's keep rule read the take through this flag.
  ui::float_pill::DICTATING.store(recording);
  if (!toggle && !hands && !icon) return;
  if (!tray.actions.post_main) return;
  tray.actions.post_main([=] {
    if (paste_raw) paste_raw->set_enabled(raw);
    if (hide) hide->set_enabled(pill_setting && !hidden);
    if (show) show->set_enabled(hidden);
    if (toggle) toggle->set_text(recording ? "Stop Dictation" : "Start Dictation");
    if (hands) hands->set_checked(hands_free);
    if (icon) icon->set_tooltip(tray_tooltip(recording, hands_free, busy, secure));
  });
}

void unhide_when_due(const TrayHandle& tray, ui::tray_menu::PillHide::Token token) {
  const auto& a = tray->actions;
  if (a.now() < token.deadline) a.sleep_until(token.deadline);
  auto& state = *tray->state;
  if (!state.pill_hide.expire(token, a.now())) return;  // a newer choice owns the pill
  base::logging::info(kPillTarget, "pill: the hour is up — showing it again");
  const bool keep = state.is_recording.get() || state.busy.get() || idle_pill_on(state, a.now());
  after_recording(*tray, keep);
  sync_tray(*tray);
}

void notes_ready_on_main(app::AppState& state, std::string meeting_id) {
  state.notes_ready_meeting.set(std::move(meeting_id));
  auto menu = state.tray_menu.get();
  auto line = state.tray_notes_ready_item.get();
  if (!menu || !line || menu->holds(*line)) return;
  if (!menu->insert_above(*line, "meeting_toggle"))
    base::logging::warn(kTarget, "tray: inserting the notes-ready line failed: {}", "the menu refused the item");
}

void clear_notes_ready_on_main(app::AppState& state) {
  if (!state.notes_ready_meeting.take()) return;
  auto menu = state.tray_menu.get();
  auto line = state.tray_notes_ready_item.get();
  if (menu && line) menu->remove(*line);
}

void meeting_items_on_main(app::AppState& state, bool recording) {
  if (auto item = state.tray_meeting_item.get())
    item->set_text(recording ? "Stop meeting" : ui::tray_menu::label("meeting_toggle"));
  if (auto kinds = state.tray_meeting_kind_menu.get()) kinds->set_enabled(!recording);
  if (recording) clear_notes_ready_on_main(state);
}

void open_meeting_notes_now(const TrayHandle& tray, const std::string& meeting_id) {
  run_or_note(tray->actions.present_main, "the main window");
  emit(*tray, "navigate", fmt::format("meetings:{}", meeting_id));
  if (tray->actions.post_main) tray->actions.post_main([state = tray->state] { clear_notes_ready_on_main(*state); });
}

void show_fn_hint(const TrayHandle& tray, const std::string& hint) {
  if (!tray->pill.surface) {
    emit(*tray, "ptt_hint", hint);
    return;
  }
  const bool was_shown = ui::float_pill::PILL_SHOWN.load();
  if (auto r = ui::float_pill::show_float(tray->pill); !r)
    base::logging::warn(kPillTarget, "fn hint: float show: {}", r.error());
  if (auto r = tray->pill.surface->emit_to_pill("ptt_hint", hint); !r)
    base::logging::warn(kPillTarget, "emit {}: {}", "ptt_hint", r.error());
  if (was_shown) return;
  // The pill came up only for the hint: after a few seconds it returns to whatever the
  // take, the meeting and the idle setting want then.
  const auto& a = tray->actions;
  auto back = [tray] {
    const auto& acts = tray->actions;
    acts.sleep_until(acts.now() + kHintShown);
    auto& state = *tray->state;
    const bool keep = idle_pill_on(state, acts.now()) || state.is_recording.get() || state.busy.get() ||
                      ui::float_pill::DICTATING.load() || ui::float_pill::MEETING_RECORDING.load();
    after_recording(*tray, keep);
  };
  auto started = a.spawn ? a.spawn("murmel-fn-hint", std::move(back))
                         : std::expected<void, std::string>(std::unexpected(std::string("no thread facility")));
  if (!started) base::logging::warn(kPillTarget, "fn hint: the pill stays up ({})", started.error());
}

void fill_take_shell(dictation::take::ShellSeam& seam, const TrayHandle& tray) {
  // Without a pill window these only drop the card.
  seam.show_for_recording = [tray] { ui::float_pill::show_for_recording(tray->pill); };
  // The pill is a window: its work runs on the main thread.
  seam.show_hint = [tray](const std::string& hint) {
    if (tray->actions.post_main)
      tray->actions.post_main([tray, hint] { show_fn_hint(tray, hint); });
    else
      show_fn_hint(tray, hint);
  };
  seam.clear_copy_card_for_new_take = [tray] { ui::float_pill::clear_copy_card_for_new_take(tray->pill); };
  seam.after_recording = [tray](bool keep) { after_recording(*tray, keep); };
  seam.sync_tray = [tray] { sync_tray(*tray); };
  seam.idle_pill_on = [tray] { return idle_pill_on(*tray->state, tray->actions.now()); };
}

std::expected<void, std::string> save_dock(const PillCommands& c, ui::float_pill::PillPosition position) {
  const std::string text(ui::float_pill::setting_text(position));
  std::optional<base::AppSettings> copy = c.state->settings.with([&](base::AppSettings& s) {
    if (s.pill_position == text) return std::optional<base::AppSettings>();
    s.pill_position = text;
    return std::optional<base::AppSettings>(s);
  });
  if (!copy) return {};
  if (c.persist)
    if (auto r = c.persist(*copy); !r) return std::unexpected(r.error());
  if (c.emitter) (void)c.emitter->emit("settings", base::encode_settings_value(*copy));
  base::logging::info(kPillTarget, "pill dragged → {} dock", text);
  return {};
}

void add_pill_handlers(dispatcher::Handlers& h, PillCommands context) {
  using dispatcher::Args;
  using dispatcher::Outcome;
  auto c = std::make_shared<PillCommands>(std::move(context));
  const bool has_pill = c->pill.surface != nullptr;
  h["pill_drag_start"] = [c, has_pill](const Args&) -> Outcome {
    if (has_pill) ui::float_pill::drag_start(c->pill);
    return nullptr;
  };
  h["pill_drag_move"] = [c, has_pill](const Args& a) -> Outcome {
    if (has_pill) ui::float_pill::drag_move(c->pill, a.number(0), a.number(1));
    return nullptr;
  };
  h["pill_drag_end"] = [c, has_pill](const Args& a) -> Outcome {
    if (!has_pill) return nullptr;
    const auto dock = ui::float_pill::drag_end(c->pill, a.boolean(2), a.number(0));
    if (!dock) return nullptr;
    if (auto r = save_dock(*c, *dock); !r) return dispatcher::fail(r.error());
    return nullptr;
  };
  h["pending_copy_card"] = [](const Args&) -> Outcome { return ui::float_pill::pending_copy_card().value_or(nullptr); };
  h["dismiss_copy_card"] = [c](const Args&) -> Outcome {
    auto& state = *c->state;
    const bool keep = idle_pill_on(state, Clock::now());
    const bool take_active = state.is_recording.get() || state.busy.get();
    ui::float_pill::release_copy_card(c->pill, keep, take_active);  // without a pill only the card goes
    return nullptr;
  };
}

void add_nudge_handlers(dispatcher::Handlers& h, std::shared_ptr<storage::db::Database> db) {
  using dispatcher::Args;
  using dispatcher::Outcome;
  if (!db) return;
  auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  h["nudge_ledger"] = [db, now_ms](const Args&) -> Outcome {
    return nlohmann::json(ui::nudge::read_ledger(*db, now_ms()));
  };
  h["nudge_mark_shown"] = [db, now_ms](const Args& a) -> Outcome {
    if (auto r = ui::nudge::mark_shown(*db, a.str(0), now_ms()); !r) return dispatcher::fail(r.error());
    return nullptr;
  };
}

// ---- start-up ----

void keep_tray_handles(app::AppState& state, const ui::tray_menu::BuiltTray& tray) {
  state.tray_toggle_item.set(tray.toggle);
  state.tray_hands_free_item.set(tray.hands_free);
  state.tray_paste_raw_item.set(tray.paste_raw);
  state.tray_hide_pill_item.set(tray.hide_pill);
  state.tray_show_pill_item.set(tray.show_pill);
  state.tray_meeting_item.set(tray.meeting);
  state.tray_meeting_kind_menu.set(tray.meeting_kind);
  state.tray_notes_ready_item.set(tray.notes_ready);
  state.tray_menu.set(tray.menu);
}

void hide_pill_at_exit() {
  const auto* tray = TRAY.get();
  if (!tray || !*tray || !(*tray)->pill.surface) return;
  ui::float_pill::hide_float((*tray)->pill);
}

std::shared_ptr<Tray> make_desktop_tray(std::shared_ptr<app::AppState> state, platform::WindowShell& shell,
                                        platform::GtkShell* windows) {
  auto tray = std::make_shared<Tray>();
  tray->state = std::move(state);
  if (windows) {
    tray->pill.surface = platform::make_gtk_pill(*windows, {});
    tray->pill.pointer = platform::make_x11_pointer_probe();
  }
  auto& a = tray->actions;
  platform::WindowShell* s = &shell;
  a.present_main = [s] { lifecycle::present_main_window(*s, lifecycle::TrayOpen{}); };
  a.focus_main = [s] {
    if (auto* main = s->window("main")) {
      main->show();
      main->set_focus();
    }
  };
  if (windows) a.emit = [windows](std::string_view n, const nlohmann::json& p) { (void)windows->emit(n, p); };
  if (auto db = tray->state->db)
    a.reopen_notetaker_setup = [db, present = a.present_main, emit = a.emit] {
      commands::reopen_notetaker_setup(*db, {present, emit});
    };
  a.quit = [s] { s->request_exit(); };
  a.post_main = [s](std::function<void()> f) { s->run_on_main(std::move(f)); };
  a.open_uri = [](const std::string& url) -> std::expected<void, std::string> {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
    std::string e = error ? error->message : "unknown error";
    g_clear_error(&error);
    return std::unexpected(std::move(e));
  };
  a.spawn = [](std::string name, std::function<void()> body) -> std::expected<void, std::string> {
    try {
      base::spawn_named(std::move(name), std::move(body)).detach();
      return {};
    } catch (const std::system_error& e) {
      return std::unexpected(std::string(e.what()));
    }
  };
  return tray;
}

void bind_settings(settings_changes::Hooks& hooks, const TrayHandle& tray) {
  // The settings save may run off the main thread; menu items live on it. Before the
  // tray is built there is no item, and the build reads the saved chord itself.
  if (tray->actions.post_main)
    hooks.set_meeting_accelerator = [tray](const std::string& accelerator) -> std::expected<void, std::string> {
      tray->actions.post_main([state = tray->state, accelerator] {
        if (auto item = state->tray_meeting_item.get()) item->set_accelerator(accelerator);
      });
      return {};
    };
  if (!tray->pill.surface) return;
  // The settings path logs the new dock itself.
  hooks.place_pill = [tray](settings_changes::PillPosition p) {
    ui::float_pill::POSITION.store(static_cast<ui::float_pill::PillPosition>(static_cast<int>(p)));
    ui::float_pill::reposition(tray->pill);
  };
  hooks.show_pill = [tray] { return ui::float_pill::show_float(tray->pill); };
  hooks.hide_pill = [tray] { ui::float_pill::hide_float(tray->pill); };
}

void bind_take(Tray& tray, const dictation::take::AppHandle& app) {
  auto state = tray.state;
  tray.actions.start_take = [app, state] { dictation::take::start_recording(app, state); };
  tray.actions.stop_take = [app, state] {
    dictation::take::stop_take_with(dictation::take::StopOrigin::MenuBar, app, state);
  };
  tray.actions.toggle_hands_free = [app, state] {
    dictation::take::toggle_hands_free(app, state, dictation::take::StopOrigin::MenuBar);
  };
}

void bind_history(Tray& tray, std::shared_ptr<storage::db::Database> db,
                  std::shared_ptr<storage::history::TextDelivery> delivery,
                  std::function<void(std::function<void()>)> spawn) {
  if (!db) return;
  tray.actions.paste_last = [db, delivery, spawn] { storage::history::paste_last_transcript(*db, delivery, spawn); };
  tray.actions.copy_last = [db, delivery, spawn] { storage::history::copy_last_transcript(*db, delivery, spawn); };
  tray.actions.paste_raw = [db, delivery, spawn] { storage::history::paste_raw_last_transcript(*db, delivery, spawn); };
}

void hold_copy_cards(delivery::paste::Desktop& desktop, const TrayHandle& tray) {
  desktop.hold_copy_card = [tray](const delivery::paste::CopyCard& card) {
    ui::float_pill::hold_copy_card(tray->pill, nlohmann::json::parse(card.to_json().dump()));
  };
}

void setup_pill(const Tray& tray) {
  if (!tray.pill.surface) return;
  const base::AppSettings settings = tray.state->settings.get();
  ui::float_pill::set_position(ui::float_pill::from_settings(settings.pill_position));
  if (settings.show_floating_pill && settings.onboarded) {
    if (auto r = ui::float_pill::show_float(tray.pill); !r)
      base::logging::warn(kPillTarget, "float pill: {}", r.error());
  } else {
    ui::float_pill::hide_float(tray.pill);
  }
  if (settings.show_floating_pill) ui::float_pill::start_space_keeper(tray.pill);
  ui::float_pill::start_hover_watch(tray.pill);
}

}  // namespace app::pill_wiring
