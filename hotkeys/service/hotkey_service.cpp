#include "hotkeys/service/hotkey_service.h"

#include <future>

#include <fmt/format.h>

#include "base/logging.h"
#include "base/threads.h"
#include "dictation/app_status.h"
#include "hotkeys/ptt_tap.h"
#include "permissions/naming.h"
#include "platform/session.h"

namespace hotkeys::shortcut_defer {

using hotkey_table::BindingAction;
using hotkey_table::Chord;
using Kind = ShortcutJob::Kind;

std::string ShortcutJob::debug_text() const {
  switch (kind) {
    case Kind::Take: return fmt::format("Take({})", hotkeys::debug_text(edge));
    case Kind::MeetingToggle: return "MeetingToggle";
    case Kind::Cancel: return "Cancel";
    case Kind::PasteLast: return "PasteLast";
    case Kind::UndoAiEdit: return "UndoAiEdit";
    case Kind::HandsFreeToggle: return "HandsFreeToggle";
    case Kind::CopyLast: return "CopyLast";
    case Kind::OpenScratchpad: return "OpenScratchpad";
  }
  return {};
}

std::optional<ShortcutJob> route(const Chord& chord, bool pressed, const hotkey_table::LabeledChord& dictate,
                                 const std::function<bool()>& keep_cmd_shift_v) {
  const auto edge = pressed ? hotkeys::HotkeyEdge::Press : hotkeys::HotkeyEdge::Release;
  auto on_press = [&](Kind k) { return pressed ? std::optional<ShortcutJob>(ShortcutJob{k}) : std::nullopt; };
  if (chord == dictate.chord) return ShortcutJob{Kind::Take, edge};
  if (chord == hotkey_table::active_meeting().chord) return on_press(Kind::MeetingToggle);
  if (chord == hotkey_table::active_cancel().chord) return on_press(Kind::Cancel);
  for (auto [action, kind] : {std::pair{BindingAction::HandsFreeToggle, Kind::HandsFreeToggle},
                              {BindingAction::CopyLast, Kind::CopyLast},
                              {BindingAction::OpenScratchpad, Kind::OpenScratchpad}})
    if (chord == hotkey_table::active_chord(action).chord) return on_press(kind);
  if (chord == Chord{{true, false, false, true}, "KeyV"}) return on_press(Kind::PasteLast);
  if (chord == Chord{{true, false, false, true}, "KeyZ"}) return on_press(Kind::UndoAiEdit);
  if (keep_cmd_shift_v && keep_cmd_shift_v()) return ShortcutJob{Kind::Take, edge};
  return std::nullopt;
}

}  // namespace hotkeys::shortcut_defer

namespace hotkeys::hotkey_service {
namespace {

// Why no chord can be registered: what this desktop lacks.
std::string no_shortcut_service() {
  return permissions::named(platform::keys_not_delivering(platform::session_words(), "Murmel"));
}

constexpr std::string_view kTarget = "murmel::hotkeys::app";
constexpr std::chrono::seconds kProbeWait{3};

using hotkey_table::BindingAction;
using hotkey_table::Chord;
using hotkey_table::LabeledChord;
using hotkeys::CarbonStatus;
using hotkeys::FnTapStatus;
using hotkeys::HotkeyEdge;
using hotkeys::HotkeySource;
using hotkeys::TakeAction;
using shortcut_defer::ShortcutJob;
using Kind = ShortcutJob::Kind;
using ptt::Step;

const Chord kPasteLast{{true, false, false, true}, "KeyV"};
const Chord kUndoAiEdit{{true, false, false, true}, "KeyZ"};
const Chord kLegacy{{false, false, true, true}, "KeyV"};

void run_or_log(const std::function<void()>& fn, std::string_view what) {
  if (fn)
    fn();
  else
    base::logging::warn(kTarget, "{}: not available in this build", what);
}

}  // namespace

hotkey_table::Chord chord_of(const platform::KeyChord& k) {
  return Chord{{k.ctrl, k.alt, k.shift, k.super}, k.code};
}
platform::KeyChord key_chord_of(const hotkey_table::Chord& c) {
  return {c.mods.ctrl, c.mods.alt, c.mods.shift, c.mods.cmd, c.key};
}

// ---- the four interfaces ----

struct Registrar final : hotkeys::CarbonRegistrar {
  Service* svc;
  explicit Registrar(Service* s) : svc(s) {}

  std::expected<void, std::string> register_chord(const Chord& chord) override {
    const auto& ctx = svc->context();
    if (!ctx.shortcuts) return std::unexpected(no_shortcut_service());
    // The exclusive probe runs on the main thread; a call from there runs it inline, any
    // other caller waits for it, but never for long.
    std::optional<std::string> refusal;
    auto probe = [shortcuts = ctx.shortcuts, k = key_chord_of(chord)] { return shortcuts->probe(k); };
    if (!ctx.post_main || (ctx.on_main && ctx.on_main())) {
      refusal = probe();
    } else {
      auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
      auto future = answer->get_future();
      ctx.post_main([answer, probe] { answer->set_value(probe()); });
      if (future.wait_for(kProbeWait) != std::future_status::ready)
        return std::unexpected(std::string("the main thread did not answer the chord probe within 3 s"));
      refusal = future.get();
    }
    if (refusal) {
      base::logging::warn(kTarget, "dictate-toggle exclusive probe refused the chord: {}", *refusal);
      return std::unexpected(*refusal);
    }
    const std::string label = hotkeys::active_dictate().label;
    if (auto r = ctx.shortcuts->register_chord(key_chord_of(chord)); !r) {
      base::logging::warn(kTarget, "{} dictate-toggle register failed: {}", label, r.error());
      return std::unexpected(r.error());
    }
    base::logging::info(kTarget, "{} dictate-toggle registered (global shortcut)", label);
    return {};
  }
  std::expected<void, std::string> unregister_chord(const Chord& chord) override {
    const auto& ctx = svc->context();
    if (!ctx.shortcuts) return std::unexpected(no_shortcut_service());
    return ctx.shortcuts->unregister_chord(key_chord_of(chord));
  }
  bool is_registered(const Chord& chord) override {
    const auto& ctx = svc->context();
    return ctx.shortcuts && ctx.shortcuts->is_registered(key_chord_of(chord));
  }
};

struct Sink final : hotkeys::StatusSink {
  void carbon(const CarbonStatus& s) override { hotkeys::set_carbon_status(s); }
  void fn_tap(const FnTapStatus& s) override { hotkeys::set_fn_tap_status(s); }
  FnTapStatus current_fn_tap() override { return hotkeys::status().fn_tap; }
};

struct Probe final : hotkeys::PermissionProbe {
  Service* svc;
  explicit Probe(Service* s) : svc(s) {}
  bool accessibility() override { return svc->context().privacy && svc->context().privacy->accessibility(); }
  // Key events already arriving prove the grant.
  bool input_monitoring() override {
    if (hotkeys::status().fn_tap.state == FnTapStatus::State::Delivering) return true;
    return svc->context().privacy && svc->context().privacy->listen_events();
  }
};

struct TapSource final : hotkeys::TapEventSource {
  Service* svc;
  explicit TapSource(Service* s) : svc(s) {}
  // Set once the push-to-talk machine runs on keys the desktop's own bindings pass on
  // alone: the watcher asks again while the status names what is missing.
  bool fed_only_started = false;
  std::expected<bool, std::string> install() override {
    const auto missing = [] {
      return std::unexpected(permissions::named(platform::keys_not_delivering(platform::session_words(), "Murmel")));
    };
    if (!ptt::has_event_tap()) return missing();
    if (fed_only_started) return missing();
    const auto [ptt_word, command] = svc->context().state->settings.with([](const base::AppSettings& s) {
      return std::pair{s.ptt_binding, s.command_binding};
    });
    const auto binding = ptt::ptt_binding_from_word(ptt_word);
    const auto command_binding = ptt::command_binding_from_word(command);
    std::weak_ptr<Service> weak = svc->weak_from_this();
    ptt::start(binding, command_binding, [weak](Step s) {
      if (auto strong = weak.lock()) strong->on_step(s);
    });
    base::logging::info(kTarget, "PTT hybrid started ({} · command mode {})", ptt::label(binding),
                        ptt::label(command_binding));
    // With no listener of the session's own, only "murmel --ptt" commands reach the
    // machine: it runs for them, and the status still says what the desktop lacks.
    if (svc->context().fed_keys && !svc->context().fed_keys->has_listener()) {
      fed_only_started = true;
      return missing();
    }
    return true;
  }
};

struct Service::Impl {
  Registrar registrar;
  Sink sink;
  Probe probe;
  TapSource tap;
  explicit Impl(Service* s) : registrar(s), probe(s), tap(s) {}
};

Service::Service(Context ctx) : ctx_(std::move(ctx)), impl_(std::make_unique<Impl>(this)) {}

std::shared_ptr<Service> Service::create(Context ctx) {
  auto svc = std::shared_ptr<Service>(new Service(std::move(ctx)));
  try {
    svc->thread_ = base::spawn_named("tv-shortcut-pump", [raw = svc.get()] { raw->pump(); });
  } catch (const std::system_error& e) {
    base::logging::error(kTarget, "spawn the global-shortcut pump thread: {}", e.what());
    return nullptr;
  }
  return svc;
}

Service::~Service() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }
}

void Service::attach(dictation::take::AppHandle take, Actions actions) {
  ctx_.take = std::move(take);
  ctx_.actions = std::move(actions);
}

hotkeys::CarbonRegistrar& Service::registrar() { return impl_->registrar; }
hotkeys::StatusSink& Service::sink() { return impl_->sink; }
hotkeys::PermissionProbe& Service::probe() { return impl_->probe; }
hotkeys::TapEventSource& Service::tap_source() { return impl_->tap; }

void Service::queue(std::function<void()> job) {
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      base::logging::warn(kTarget, "global-shortcut pump is gone — shortcut dropped");
      return;
    }
    jobs_.push_back(std::move(job));
    ++queued_;
  }
  cv_.notify_all();
}

void Service::job_done() {
  {
    std::lock_guard lk(mu_);
    ++done_;
  }
  cv_.notify_all();
}

void Service::pump() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return closed_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    if (!ctx_.post_main) {
      job();
      job_done();
      continue;
    }
    // The job runs on the main thread once the key callback that queued it has
    // returned; the pump hands it over without waiting, so jobs keep their order and
    // no key callback ever waits for the main thread. A job the ended loop drops is
    // never counted as done.
    ctx_.post_main([weak = weak_from_this(), job = std::move(job)] {
      job();
      if (auto svc = weak.lock()) svc->job_done();
    });
  }
}

bool Service::drain(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  const auto target = queued_;
  return cv_.wait_for(lk, limit, [&] { return done_ >= target; });
}

void Service::on_chord(const platform::KeyChord& key, platform::ChordState state) {
  auto keep = [st = ctx_.state] {
    return st->settings.with([](const base::AppSettings& s) { return s.keep_cmd_shift_v; });
  };
  auto job =
      shortcut_defer::route(chord_of(key), state == platform::ChordState::Pressed, hotkeys::active_dictate(), keep);
  if (!job) return;
  // A job may outlive the service on its way through the main thread's queue.
  queue([weak = weak_from_this(), j = *job] {
    if (auto svc = weak.lock()) svc->run_job(j);
  });
}

void Service::on_step(Step step) {
  queue([weak = weak_from_this(), step] {
    if (auto svc = weak.lock()) svc->run_step(step);
  });
}

void Service::on_remote_key(const remote_keys::Received& key) {
  using remote_keys::Action;
  if (key.action == Action::PttPress || key.action == Action::PttRelease) {
    const bool down = key.action == Action::PttPress;
    const auto fed = ctx_.fed_keys ? ctx_.fed_keys->feed(down, key.stamp_ms, key.age_ms)
                                   : platform::FedEventTap::Fed::NoListener;
    switch (fed) {
      case platform::FedEventTap::Fed::Delivered:
        base::logging::info(kTarget, "push-to-talk {} from the desktop's binding ({} ms on the way)",
                            down ? "press" : "release", key.age_ms);
        break;
      case platform::FedEventTap::Fed::Stale:
        base::logging::info(kTarget, "push-to-talk {} from the desktop's binding came after a later edge — dropped",
                            down ? "press" : "release");
        break;
      case platform::FedEventTap::Fed::NoListener:
        base::logging::warn(kTarget, "push-to-talk {} from the desktop's binding: the key listener is not armed",
                            down ? "press" : "release");
        break;
    }
    return;
  }
  std::optional<ShortcutJob> job;
  switch (key.action) {
    case Action::Toggle: job = ShortcutJob{Kind::Take, HotkeyEdge::Press}; break;
    case Action::HandsFree: job = ShortcutJob{Kind::HandsFreeToggle}; break;
    case Action::Cancel: job = ShortcutJob{Kind::Cancel}; break;
    case Action::Meeting: job = ShortcutJob{Kind::MeetingToggle}; break;
    case Action::PasteLast: job = ShortcutJob{Kind::PasteLast}; break;
    case Action::UndoAiEdit: job = ShortcutJob{Kind::UndoAiEdit}; break;
    case Action::CopyLast: job = ShortcutJob{Kind::CopyLast}; break;
    case Action::Scratchpad: job = ShortcutJob{Kind::OpenScratchpad}; break;
    case Action::PttPress:
    case Action::PttRelease: break;
  }
  if (!job) return;
  base::logging::info(kTarget, "\"{}\" from the desktop's binding", remote_keys::args_of(key.action));
  queue([weak = weak_from_this(), j = *job] {
    if (auto svc = weak.lock()) svc->run_job(j);
  });
}

void Service::run_job(const ShortcutJob& job) {
  const auto& a = ctx_.actions;
  switch (job.kind) {
    case Kind::Take: (void)take_hotkey_edge(job.edge, HotkeySource::Carbon); break;
    case Kind::MeetingToggle:
      base::logging::info(kTarget, "Ctrl+Super+M pressed — toggle meeting");
      run_or_log(a.toggle_meeting, "meeting toggle");
      break;
    case Kind::Cancel: {
      base::logging::info(kTarget, "esc pressed — cancel the take in flight");
      if (!a.cancel_take) break;
      // A cancel waits for the capture to end; the pump goes on meanwhile. A thread
      // that cannot start cancels here instead.
      try {
        std::thread([fn = a.cancel_take] { fn(); }).detach();
      } catch (const std::system_error&) {
        a.cancel_take();
      }
      break;
    }
    case Kind::PasteLast:
      base::logging::info(kTarget, "Ctrl+Super+V pressed — paste last transcript");
      run_or_log(a.paste_last, "paste last");
      break;
    case Kind::UndoAiEdit:
      base::logging::info(kTarget, "Ctrl+Super+Z pressed — undo ai edit (paste raw)");
      run_or_log(a.paste_raw_last, "undo ai edit");
      break;
    case Kind::HandsFreeToggle:
      base::logging::info(kTarget, "hands-free toggle chord pressed");
      run_or_log(a.toggle_hands_free, "hands-free toggle");
      break;
    case Kind::CopyLast:
      base::logging::info(kTarget, "copy-last chord pressed — copy last transcript");
      run_or_log(a.copy_last, "copy last");
      break;
    case Kind::OpenScratchpad:
      base::logging::info(kTarget, "scratchpad chord pressed — open Scratchpad");
      if (!a.open_scratchpad) {
        base::logging::warn(kTarget, "scratchpad chord: {}", "the Scratchpad is not available in this build");
      } else if (auto r = a.open_scratchpad(); !r) {
        base::logging::warn(kTarget, "scratchpad chord: {}", r.error());
      }
      break;
  }
}

void Service::run_step(Step step) {
  auto& state = *ctx_.state;
  const auto& a = ctx_.actions;
  switch (step) {
    case Step::Start: (void)take_hotkey_edge(HotkeyEdge::Press, HotkeySource::FnTap); break;
    case Step::Stop: (void)take_hotkey_edge(HotkeyEdge::Release, HotkeySource::FnTap); break;
    case Step::Interrupted:
      state.hands_free.set(false);
      if (a.cancel_recording) a.cancel_recording();
      break;
    case Step::HandsFreeOn:
      state.hands_free.set(true);
      state.hands_free_by_chord.set(false);
      dictation::take::emit_status(*ctx_.take, state);
      if (a.show_for_recording) a.show_for_recording();
      base::logging::info(kTarget, "hands-free ON source=fn_double_tap");
      break;
    case Step::HandsFreeOff:
      state.hands_free.set(false);
      dictation::take::emit_status(*ctx_.take, state);
      base::logging::info(kTarget, "hands-free OFF");
      break;
    case Step::StillRecording:
      dictation::take::emit_status(*ctx_.take, state);
      if (a.show_for_recording) a.show_for_recording();
      base::logging::warn(kTarget, "take still recording — pill asks for the push-to-talk key or stop");
      break;
    case Step::FnWithoutModifierHint: {
      const std::string hint = ptt::fn_alone_hint();
      if (a.show_hint)
        a.show_hint(hint);
      else
        dictation::take::emit(*ctx_.take, "ptt_hint", hint);
      base::logging::info(kTarget, "push-to-talk hint on pill: {}", hint);
      break;
    }
  }
}

TakeAction Service::take_hotkey_edge(HotkeyEdge edge, HotkeySource source) {
  auto& state = *ctx_.state;
  const bool recording = state.is_recording.get();
  TakeAction action = TakeAction::Ignore;
  {
    std::lock_guard lk(latch_mu_);
    const std::uint64_t now = hotkeys::clock_ms();
    const bool press = edge == HotkeyEdge::Press;
    const bool fn = source == HotkeySource::FnTap;
    if (recording) {
      if (fn && press) {
        action = TakeAction::Ignore;
      } else if (fn || press) {
        holder_.reset();
        chord_pressed_at_.reset();
        action = TakeAction::Stop;
      } else {
        const auto pressed_at = std::exchange(chord_pressed_at_, std::nullopt);
        const bool chord_holds = holder_ == HotkeySource::Carbon;
        if (pressed_at && chord_holds && now - *pressed_at >= ptt::kHoldMs) {
          holder_.reset();
          action = TakeAction::Stop;
        }
      }
    } else if (press) {
      holder_ = source;
      if (!fn) chord_pressed_at_ = now;
      action = TakeAction::Start;
    } else {
      holder_.reset();
      if (!fn) chord_pressed_at_.reset();
    }
  }
  base::logging::info(kTarget, "hotkey edge {} from {} -> {}", hotkeys::debug_text(edge), hotkeys::debug_text(source),
                      hotkeys::debug_text(action));
  if (action == TakeAction::Stop) {
    state.hands_free.set(false);
    if (ctx_.actions.stop_take) ctx_.actions.stop_take();
  } else if (action == TakeAction::Start) {
    if (source == HotkeySource::FnTap && ptt::command_mode_active()) {
      auto selection = ctx_.actions.selected_text ? ctx_.actions.selected_text() : std::nullopt;
      if (!selection) {
        state.command_selection.set(std::nullopt);
        base::logging::info(kTarget, "command mode: no selection — take not started");
        dictation::take::emit(*ctx_.take, "paste_outcome",
                              "Select some text first — command mode edits your selection");
        return action;
      }
      state.command_selection.set(std::move(selection));
    } else {
      state.command_selection.set(std::nullopt);
    }
    if (ctx_.actions.start_recording) ctx_.actions.start_recording();
  }
  return action;
}

void Service::unregister_cancel_shortcut() {
  if (ctx_.smoke_armed && ctx_.smoke_armed()) return;
  const LabeledChord chord = hotkey_table::cancel_to_release();
  if (!ctx_.shortcuts || !ctx_.shortcuts->is_registered(key_chord_of(chord.chord))) return;
  if (auto r = ctx_.shortcuts->unregister_chord(key_chord_of(chord.chord)); r)
    base::logging::info(kTarget, "{} cancel released", chord.label);
  else
    base::logging::warn(kTarget, "{} unregister failed: {}", chord.label, r.error());
}

std::expected<void, std::string> Service::register_chord(const Chord& chord) {
  if (!ctx_.shortcuts) return std::unexpected(no_shortcut_service());
  return ctx_.shortcuts->register_chord(key_chord_of(chord));
}

hotkey_table::ShortcutOps Service::shortcut_ops() {
  auto shortcuts = ctx_.shortcuts;
  if (!shortcuts) return {};
  return {[shortcuts](const Chord& c) { return shortcuts->is_registered(key_chord_of(c)); },
          [shortcuts](const Chord& c) { return shortcuts->register_chord(key_chord_of(c)); },
          [shortcuts](const Chord& c) { return shortcuts->unregister_chord(key_chord_of(c)); }};
}

void Service::arm_at_launch() {
  auto& state = *ctx_.state;
  if (ctx_.smoke_armed && ctx_.smoke_armed()) {
    base::logging::warn(kTarget,
                        "--smoke: refusing to register any global hotkey (no PTT tap, no "
                        "Ctrl+Super+V/Ctrl+Super+M/Ctrl+Super+Z/Shift+Super+V)");
    dictation::take::emit_status(*ctx_.take, state);
    return;
  }
  const auto dictate_setting = state.settings.with([](const base::AppSettings& s) { return s.dictate_toggle; });
  const LabeledChord dictate = hotkey_table::resolve_dictate(dictate_setting);
  hotkeys::set_active_dictate(dictate.chord, dictate.label);
  hotkeys::arm_at_launch(dictate.chord, registrar(), probe(), tap_source(), sink());
  if (ctx_.release_smoke_armed && ctx_.release_smoke_armed() && ctx_.actions.spawn_release_smoke)
    ctx_.actions.spawn_release_smoke();

  if (auto r = register_chord(kPasteLast); r)
    base::logging::info(kTarget, "Ctrl+Super+V paste-last registered");
  else
    base::logging::warn(kTarget, "Ctrl+Super+V register failed: {}", r.error());

  const base::AppSettings settings = state.settings.get();
  const LabeledChord cancel = hotkey_table::resolve(BindingAction::Cancel, settings.cancel_chord);
  hotkey_table::set_active_cancel(cancel.chord, cancel.label);
  const LabeledChord meeting_in = hotkey_table::resolve(BindingAction::RecordMeeting, settings.meeting_chord);
  hotkey_table::set_active_meeting(meeting_in.chord, meeting_in.label);
  const LabeledChord meeting = hotkey_table::active_meeting();
  if (auto r = register_chord(meeting.chord); r) {
    base::logging::info(kTarget, "{} meeting-toggle registered", meeting.label);
    hotkey_table::set_meeting_status(CarbonStatus::registered());
  } else {
    base::logging::warn(kTarget, "{} register failed: {}", meeting.label, r.error());
    hotkey_table::set_meeting_status(CarbonStatus::failed(r.error()));
  }

  using Member = std::optional<base::ChordSetting> base::AppSettings::*;
  for (auto [action, member] :
       {std::pair<BindingAction, Member>{BindingAction::HandsFreeToggle, &base::AppSettings::hands_free_chord},
        {BindingAction::CopyLast, &base::AppSettings::copy_last_chord},
        {BindingAction::OpenScratchpad, &base::AppSettings::scratchpad_chord}}) {
    const auto setting = state.settings.with([member](const base::AppSettings& s) { return s.*member; });
    const LabeledChord c = hotkey_table::resolve(action, setting);
    hotkey_table::set_active_chord(action, c.chord, c.label);
    if (auto r = register_chord(c.chord); r) {
      base::logging::info(kTarget, "{} {} registered", c.label, hotkey_table::title(action));
      hotkey_table::set_chord_status(action, CarbonStatus::registered());
    } else {
      base::logging::warn(kTarget, "{} ({}) register failed: {}", c.label, hotkey_table::title(action), r.error());
      hotkey_table::set_chord_status(action, CarbonStatus::failed(r.error()));
    }
  }

  // The table three seconds in, when someone reads the log; arming never waits for it.
  try {
    std::weak_ptr<Service> weak = weak_from_this();
    std::thread([weak] {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      auto svc = weak.lock();
      if (!svc || !base::logging::enabled(base::logging::Level::Info, kTarget)) return;
      base::logging::info(kTarget, "hotkey table at launch:\n{}{}",
                          hotkey_table::debug_dump(hotkey_table::binding_table(svc->table_inputs())),
                          platform::keys_mechanism_line(platform::session_words()));
    }).detach();
  } catch (const std::system_error&) {
    base::logging::warn(kTarget, "the launch table log could not be started");
  }

  if (auto r = register_chord(kUndoAiEdit); r)
    base::logging::info(kTarget, "Ctrl+Super+Z undo-ai-edit registered");
  else
    base::logging::warn(kTarget, "Ctrl+Super+Z register failed: {}", r.error());

  if (!state.settings.with([](const base::AppSettings& s) { return s.keep_cmd_shift_v; })) {
    base::logging::info(kTarget, "Shift+Super+V secondary disabled");
  } else if (auto r = register_chord(kLegacy); r) {
    base::logging::info(kTarget, "secondary Shift+Super+V registered");
  } else {
    base::logging::warn(kTarget, "Shift+Super+V register failed: {}", r.error());
  }
  dictation::take::emit_status(*ctx_.take, state);
}

void Service::re_arm() { hotkeys::attempt_tap(probe(), tap_source(), sink()); }

hotkey_table::TableInputs Service::table_inputs() {
  auto& state = *ctx_.state;
  const auto secure = state.secure_input.get();
  const auto status = hotkeys::status();
  hotkey_table::TableInputs in;
  in.fn_tap = hotkeys::effective_fn_tap(status.fn_tap, secure.blocked, secure.holder);
  const base::AppSettings s = state.settings.get();
  in.input_monitoring = ctx_.privacy && ctx_.privacy->listen_events();
  in.meeting_status = hotkey_table::meeting_status();
  in.hotkey_label = s.hotkey_label;
  in.dictate_label = hotkeys::active_dictate().label;
  in.cancel_label = hotkey_table::active_cancel().label;
  in.meeting_label = hotkey_table::active_meeting().label;
  for (BindingAction a : {BindingAction::HandsFreeToggle, BindingAction::CopyLast, BindingAction::OpenScratchpad})
    in.extras.push_back({a, hotkey_table::active_chord(a).label, hotkey_table::chord_status(a)});
  const std::pair<BindingAction, const std::optional<base::ChordSetting>*> stored[] = {
      {BindingAction::DictateToggle, &s.dictate_toggle}, {BindingAction::RecordMeeting, &s.meeting_chord},
      {BindingAction::Cancel, &s.cancel_chord},          {BindingAction::HandsFreeToggle, &s.hands_free_chord},
      {BindingAction::CopyLast, &s.copy_last_chord},     {BindingAction::OpenScratchpad, &s.scratchpad_chord}};
  for (auto [action, setting] : stored)
    if (auto why = hotkey_table::stored_chord_refusal(action, *setting)) in.notes.emplace_back(action, *why);
  if (auto overlap = shortcuts::validate::ptt_self_overlap(s.ptt_binding))
    in.notes.emplace_back(BindingAction::DictateHold, *overlap);
  in.dictate_status = status.carbon;
  if (ctx_.shortcuts) {
    auto& keys = *ctx_.shortcuts;
    const auto ptt = keys.push_to_talk_binding();
    // Where the desktop binds the key, the key is the one it bound, whatever Settings says.
    if (ptt == platform::DesktopBinding::Bound)
      if (auto bound = keys.push_to_talk_trigger(); !bound.empty()) in.hotkey_label = bound;
    in.desktop = {{BindingAction::DictateHold, ptt},
                  {BindingAction::HandsFree, ptt},
                  {BindingAction::DictateToggle, keys.desktop_binding(key_chord_of(hotkeys::active_dictate().chord))},
                  {BindingAction::RecordMeeting, keys.desktop_binding(key_chord_of(hotkey_table::active_meeting().chord))}};
    for (BindingAction a : {BindingAction::HandsFreeToggle, BindingAction::CopyLast, BindingAction::OpenScratchpad})
      in.desktop.emplace_back(a, keys.desktop_binding(key_chord_of(hotkey_table::active_chord(a).chord)));
  }
  in.keys = platform::session_words().keys;
  return in;
}

nlohmann::ordered_json Service::bindings_report() {
  auto report = hotkey_table::bindings_report(hotkey_table::binding_table(table_inputs()));
  // How keys reach the program on this desktop, and what it lacks.
  if (report.is_object()) report["mechanism"] = platform::keys_mechanism_line(platform::session_words());
  return report;
}

void Service::fill_seam(dictation::take::HotkeySeam& seam) {
  seam.press_started_at = [] { return ptt::press_started_at(); };
  seam.end_hands_free = [] { ptt::end_hands_free(); };
  seam.still_recording_prompted = [] { return ptt::still_recording_prompted(); };
  seam.tap_re_enables = [] { return static_cast<std::uint64_t>(ptt::tap_health().rearms_total); };
  seam.shortcuts = shortcut_ops();
  std::weak_ptr<Service> weak = weak_from_this();
  seam.view = [weak](bool secure_blocked, const std::optional<std::string>& holder) {
    dictation::take::HotkeyView view;
    const auto status = hotkeys::status();
    const auto dictate = hotkeys::active_dictate();
    view.hotkeys = nlohmann::json::parse(hotkeys::to_json(status).dump());
    const auto effective = hotkeys::effective_fn_tap(status.fn_tap, secure_blocked, holder);
    bool plausible = false;
    if (auto svc = weak.lock()) plausible = svc->probe().tap_plausible();
    view.degraded = hotkeys::degraded_line(status.carbon, effective, plausible, dictate.label,
                                           [](std::string t) { return permissions::named(t); });
    view.dictate_label = dictate.label;
    view.dictate_registered = status.carbon.state == CarbonStatus::State::Registered;
    return view;
  };
  seam.release_cancel = [weak] {
    if (auto svc = weak.lock()) svc->unregister_cancel_shortcut();
  };
}

}  // namespace hotkeys::hotkey_service
