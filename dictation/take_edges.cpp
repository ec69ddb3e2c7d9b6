#include "dictation/take_edges.h"

#include <array>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "audio/earcons.h"
#include "audio/meeting_slot.h"
#include "audio/record.h"
#include "audio/sysaudio.h"
#include "base/logging.h"
#include "dictation/app_status.h"
#include "dictation/early_decode.h"
#include "dictation/take_state.h"
#include "dictation/take_worker.h"
#include "storage/dictionary.h"
#include "transcription/asr_engine.h"
#include "transcription/transcription.h"

namespace dictation::take {
namespace {

constexpr std::string_view kTarget = "murmel::dictation::take";
using Clock = std::chrono::steady_clock;

std::atomic<bool> g_mic_access_requested{false};
std::mutex g_notice_mu;
std::optional<Clock::time_point> g_last_notice;
std::atomic<std::uint64_t> g_live_threads{0};

Clock::time_point now_of(const TakeEnv& env) { return env.system.now ? env.system.now() : Clock::now(); }

void play(const TakeEnv& env, audio::earcons::Earcon earcon) {
  if (env.system.earcon_sink) {
    env.system.earcon_sink->play(earcon);
    return;
  }
  audio::earcons::SystemSink sink;
  sink.play(earcon);
}

bool meeting_registered() {
  return audio::meeting::active_slot::ACTIVE.get() != nullptr;
}

std::string chord_text(const hotkeys::hotkey_table::LabeledChord& c) {
  return fmt::format("{}", c.label);
}

// The take's cancel chord: reused when still registered, else registered now. A
// failure leaves the take without one.
void register_cancel_chord(const TakeEnv& env) {
  const auto& ops = env.hotkeys.shortcuts;
  if (!ops.is_registered || !ops.register_chord) return;
  const auto chord = hotkeys::hotkey_table::cancel_to_register();
  const std::string text = chord_text(chord);
  if (ops.is_registered(chord.chord)) {
    base::logging::debug(kTarget, "{} cancel already registered", text);
    hotkeys::hotkey_table::set_held_cancel(chord);
    return;
  }
  if (auto r = ops.register_chord(chord.chord); !r) {
    base::logging::warn(kTarget, "{} register failed: {}", text, r.error());
    return;
  }
  hotkeys::hotkey_table::set_held_cancel(chord);
  base::logging::info(kTarget, "{} cancel registered for this take", text);
}

// The microphone gate: true when a take may open.
bool mic_gate_allows(const TakeEnv& env) {
  const MicAuth state = env.system.mic_authorization ? env.system.mic_authorization() : MicAuth::Authorized;
  if (state == MicAuth::NotDetermined) {
    emit(env, "mic_permission_required", mic_gate_notice(MicAuth::NotDetermined, true));
    if (!g_mic_access_requested.exchange(true) && env.system.request_mic_access) env.system.request_mic_access();
    base::logging::info(
        kTarget,
        "mic gate: new dictation declined — microphone grant not determined; asked the sound server once, this press "
        "does not wait for the answer");
    return false;
  }
  // A silent source may have been unmuted since: the take goes on and its own gate tells.
  if (state == MicAuth::Restricted || state == MicAuth::Denied || state == MicAuth::NoServer ||
      state == MicAuth::NoSource || state == MicAuth::Busy) {
    emit(env, "mic_permission_required", mic_gate_notice(state, false));
    bool show = false;
    {
      std::lock_guard lock(g_notice_mu);
      const auto now = now_of(env);
      if (!g_last_notice || now - *g_last_notice >= kMicNoticeInterval) {
        g_last_notice = now;
        show = true;
      }
    }
    if (show && env.shell.notify) {
      std::string body = mic_declined_notice(state);
      if (env.system.named) body = env.system.named(std::move(body));
      env.shell.notify(env.system.product_name ? env.system.product_name() : "Murmel", body);
    }
    base::logging::info(kTarget, "mic gate: new dictation declined — microphone {}", mic_state_name(state));
    return false;
  }
  return true;
}

void arm_asr_engine(const AppHandle& app, const std::shared_ptr<dictation::TakeState>& state,
                    const transcription::ModelRef& model) {
  const auto start = Clock::now();
  if (auto r = state->transcription->load(model.id, model.path); r) {
    base::logging::info(kTarget, "take arm: ASR engine ready ({}) in {}ms", model.id,
                        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  } else {
    base::logging::warn(kTarget, "take arm: ASR engine load failed ({}) — the take path retries", model.id);
  }
  emit_status(*app, *state);
}

// Starts loading the engine while the user speaks when none is resident.
void warm_engine(const AppHandle& app, const std::shared_ptr<dictation::TakeState>& state) {
  auto& service = state->transcription;
  if (!service || service->is_loaded() || service->status().loading || !app->system.native_model_ready) return;
  const std::string model_id = state->settings.with([](const base::AppSettings& s) { return s.native_model; });
  auto model = app->system.native_model_ready(model_id);
  if (!model) return;
  auto task = [app, state, model = *model] { arm_asr_engine(app, state, model); };
  if (app->system.spawn_blocking) {
    app->system.spawn_blocking(std::move(task));
    return;
  }
  if (!spawn_take_thread(*app, std::move(task))) base::logging::warn(kTarget, "take arm: warm-up not started");
}

// One per take: streams the level every 50 ms and enforces the take-length ceiling.
void level_loop(const AppHandle& app, const std::shared_ptr<dictation::TakeState>& state,
                const std::shared_ptr<audio::record::StopSignal>& stop, std::atomic<std::uint32_t>* level,
                Clock::time_point started) {
  for (;;) {
    emit(*app, "audio_level", static_cast<double>(level->load(std::memory_order_relaxed)) / 1000.0);
    const bool cap_warned = state->session_cap_warned.get();
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now_of(*app) - started).count();
    if (elapsed >= kCapSeconds) {
      base::logging::info(kTarget, "session ceiling: {}s reached — stopping cleanly and transcribing", kCapSeconds);
      state->hands_free.set(false);
      if (app->hotkeys.end_hands_free) app->hotkeys.end_hands_free();
      stop_and_transcribe(app, state);
      break;
    }
    if (elapsed >= kCapWarnSeconds && !cap_warned) {
      state->session_cap_warned.set(true);
      base::logging::info(kTarget, "session ceiling: {}s in, warning once ({}s ceiling)", kCapWarnSeconds, kCapSeconds);
      emit_status(*app, *state);
    }
    if (stop->wait_stopped(std::chrono::milliseconds(50))) break;
  }
  emit(*app, "audio_level", 0.0);
}

// Begins decoding the take while it records, when its stream judges voice as it comes.
void start_early_decode(const AppHandle& app, const std::shared_ptr<dictation::TakeState>& state,
                        const audio::record::ActiveRecording& recording) {
  if (!state->transcription || !recording.prep || !app->system.native_model_ready) return;
  const auto settings = state->settings.get();
  auto model = app->system.native_model_ready(settings.native_model);
  if (!model) return;
  EarlyDecodeSetup setup;
  setup.manager = state->transcription;
  setup.prep = recording.prep;
  setup.model = std::move(*model);
  setup.prefs = transcription::languages::LanguagePrefs::from_settings(settings.language, settings.language_set,
                                                                       settings.language_auto);
  std::weak_ptr<storage::db::Database> db = state->db;
  setup.bias = [db]() -> std::optional<std::string> {
    auto open = db.lock();
    if (!open) return std::nullopt;
    auto terms = storage::db::bias_terms(*open, kBiasTerms);
    if (!terms) return std::nullopt;
    return transcription::asr_engine::build_bias_prompt(*terms);
  };
  std::weak_ptr<dictation::TakeState> weak = state;
  setup.cancelled = [weak] {
    auto s = weak.lock();
    return !s || s->cancel_requested.load(std::memory_order_acquire);
  };
  std::shared_ptr<EarlyDecode> early = EarlyDecode::start(std::move(setup));
  if (auto old = state->early_decode.replace(std::move(early))) old->stop();
}

// Undoes an opened take that cannot run (its level thread did not start): the capture
// is ended and dropped, and every flag the start set is cleared again.
void abandon_opened_take(const AppHandle& app, const std::shared_ptr<dictation::TakeState>& state) {
  state->is_recording.set(false);
  if (state->transcription) state->transcription->set_live_recording(false);
  if (auto early = state->early_decode.take()) early->stop();
  auto recording = state->active_recording.take();
  end_take_audio(*app, *state);
  if (recording) (void)audio::record::end_capture(std::move(*recording));
  release_cancel_chord(*app);
  emit(*app, "recording", false);
  emit_status(*app, *state);
}

// Clears the start claim however the start ends.
struct ClaimRelease {
  std::atomic<bool>& claim;
  ~ClaimRelease() { claim.store(false, std::memory_order_release); }
};

std::atomic<bool> g_start_claim{false};

}  // namespace

bool spawn_take_thread(const TakeEnv& env, std::function<void()> body) {
  if (env.system.spawn_thread) return env.system.spawn_thread(std::move(body));
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error& e) {
    base::logging::error(kTarget, "take thread not started: {}", e.what());
    return false;
  }
}

void release_cancel_chord(const TakeEnv& env) {
  if (env.hotkeys.release_cancel) {
    env.hotkeys.release_cancel();
    return;
  }
  const auto chord = hotkeys::hotkey_table::cancel_to_release();
  const auto& ops = env.hotkeys.shortcuts;
  if (!ops.is_registered || !ops.unregister_chord || !ops.is_registered(chord.chord)) return;
  if (auto r = ops.unregister_chord(chord.chord); !r)
    base::logging::warn(kTarget, "{} unregister failed: {}", chord_text(chord), r.error());
}

std::uint64_t live_take_threads() { return g_live_threads.load(std::memory_order_acquire); }

LiveThread::LiveThread() { g_live_threads.fetch_add(1, std::memory_order_acq_rel); }
LiveThread::~LiveThread() { g_live_threads.fetch_sub(1, std::memory_order_acq_rel); }

void reset_mic_gate_for_tests() {
  g_mic_access_requested.store(false);
  std::lock_guard lock(g_notice_mu);
  g_last_notice.reset();
}

void start_recording(const AppHandle& app, const std::shared_ptr<dictation::TakeState>& state) {
  if (state->is_recording.get()) return;
  if (state->busy.get()) return;
  // The checks above and the moment `recording` is set lie around the capture's
  // opening; a start that arrives in between from another source finds the claim
  // taken and leaves, so at most one take opens.
  bool expected = false;
  if (!g_start_claim.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
  ClaimRelease release{g_start_claim};
  if (state->is_recording.get() || state->busy.get()) return;

  if (!mic_gate_allows(*app)) return;

  state->cancel_requested.store(false, std::memory_order_release);
  if (state->transcription) state->transcription->clear_user_cancel();
  if (!(app->system.smoke_armed && app->system.smoke_armed())) register_cancel_chord(*app);

  const bool denoise = state->settings.with([](const base::AppSettings& s) { return s.denoise; });
  const auto pressed = app->hotkeys.press_started_at ? app->hotkeys.press_started_at() : std::nullopt;
  // The decode worker trims with the warm detector only when noise suppression is on;
  // the take's stream judges with it under the same rule.
  auto opened = audio::record::start_recording(app->paths.recordings, app->paths.recovery, denoise, pressed,
                                               denoise ? state->warm_vad.get() : nullptr);
  if (!opened) {
    base::logging::error(kTarget, "record start failed: {}", opened.error());
    const std::string message = "Murmel could not open the microphone — check that an input device is connected.";
    state->last_error.set(transcription::take_error::LastError::make("mic_unavailable", message));
    release_cancel_chord(*app);
    emit_status(*app, *state);
    if (app->shell.notify) app->shell.notify("Murmel — Mic", message);
    return;
  }
  auto recording = std::make_shared<audio::record::ActiveRecording>(std::move(*opened));
  const auto stop = recording->stop;
  auto* const level = recording->level;
  const auto started = recording->started;
  auto leftover = state->active_recording.replace(recording);
  state->session_cap_warned.set(false);
  state->is_recording.set(true);
  if (state->transcription) state->transcription->set_live_recording(true);
  if (app->shell.clear_copy_card_for_new_take) app->shell.clear_copy_card_for_new_take();
  state->last_error.set(std::nullopt);

  const auto [earcons_on, mute] = state->settings.with([](const base::AppSettings& s) {
    return std::pair{s.earcons, s.mute_while_dictating};
  });
  if (auto saved = audio::earcons::start_take(earcons_on, mute, audio::meeting::take_context())) {
    state->take_audio.set(std::make_shared<audio::sysaudio::SavedOutput>(*saved));
    base::logging::info(kTarget, "system output muted for dictation");
  }
  base::logging::info(kTarget, "recording started");
  warm_engine(app, state);
  start_early_decode(app, state, *recording);

  emit(*app, "recording", true);
  emit_status(*app, *state);
  if (app->shell.show_for_recording) app->shell.show_for_recording();

  const bool spawned = spawn_take_thread(*app, [app, state, stop, level, started] {
    LiveThread live;
    level_loop(app, state, stop, level, started);
  });
  if (!spawned) {
    base::logging::error(kTarget, "level thread not started — the take is abandoned");
    abandon_opened_take(app, state);
  }
}

void stop_and_transcribe(AppHandle app, std::shared_ptr<dictation::TakeState> state) {
  if (state->hands_free.get()) {
    base::logging::debug(kTarget, "stop ignored — hands-free latch active");
    return;
  }
  const bool was_recording = state->is_recording.with([](bool& r) { return std::exchange(r, false); });
  if (!was_recording) return;
  if (state->transcription) state->transcription->set_live_recording(false);
  end_take_audio(*app, *state);
  emit(*app, "recording", false);

  auto recording = state->active_recording.take();
  auto early = state->early_decode.take();
  if (early) early->stop();  // nothing new is decided once the key is up
  if (!recording) return;
  const auto stop_instant = Clock::now();
  auto note = app->delivery.dictation_note ? app->delivery.dictation_note() : std::nullopt;
  auto edge = audio::record::end_at_stop_edge(std::move(*recording));
  recording.reset();

  state->busy.set(true);
  emit_status(*app, *state);

  Handoff h;
  h.app = app;
  h.state = state;
  h.db = state->db;
  h.settings = std::make_shared<base::AppSettings>(state->settings.get());
  h.command_selection = state->command_selection.take();
  h.cancel_epoch = state->cancel_epoch.load(std::memory_order_acquire);
  h.capture.emplace(std::move(edge.capture));
  h.stop_instant = stop_instant;
  h.app_name = std::move(edge.app_name);
  h.bundle_id = std::move(edge.bundle_id);
  h.ax_context = std::move(edge.ax_context);
  h.scratchpad_note = std::move(note);
  h.early = std::move(early);

  auto shared = std::make_shared<Handoff>(std::move(h));
  const bool spawned = spawn_take_thread(*app, [shared] {
    LiveThread live;
    run_worker(std::move(*shared));
  });
  if (!spawned) {
    // The capture still ends (its join waits for it); the take cannot be decoded, so
    // the flags a worker would clear are cleared here and the next take can start.
    base::logging::error(kTarget, "decode worker not started — the take is dropped");
    shared.reset();
    state->busy.set(false);
    state->hands_free.set(false);
    release_cancel_chord(*app);
    state->last_error.set(
        transcription::take_error::LastError::make("capture_failed", "Murmel could not save that recording."));
    emit_status(*app, *state);
  }
}

void end_take_audio(const TakeEnv& env, dictation::TakeState& state) {
  auto saved = state.take_audio.take();
  const bool earcons_on = state.settings.with([](const base::AppSettings& s) { return s.earcons; });
  const bool meeting = meeting_registered();
  if (saved) audio::sysaudio::imp::restore(*saved);
  if (!meeting && earcons_on) play(env, audio::earcons::Earcon::Stop);
  if (saved) base::logging::info(kTarget, "system output restored after dictation");
}

void play_take_earcon(const TakeEnv& env, dictation::TakeState& state, bool pasted, std::int64_t words_before,
                      std::int64_t words_after) {
  if (!state.settings.with([](const base::AppSettings& s) { return s.earcons; })) return;
  static constexpr std::array<std::int64_t, 9> kMilestones = {1'000'000, 500'000, 250'000, 100'000, 50'000,
                                                              25'000,    10'000,  5'000,   1'000};
  bool crossed = false;
  for (auto m : kMilestones) crossed = crossed || (words_before < m && m <= words_after);
  if (!crossed && !pasted) return;
  if (meeting_registered()) return;
  play(env, crossed ? audio::earcons::Earcon::Achievement : audio::earcons::Earcon::Paste);
}

WorkerBusyGuard::WorkerBusyGuard(AppHandle app, std::shared_ptr<dictation::TakeState> state)
    : app_(std::move(app)), state_(std::move(state)) {}

WorkerBusyGuard::~WorkerBusyGuard() {
  if (!armed_) return;
  state_->busy.set(false);
  state_->hands_free.set(false);
  base::logging::error(kTarget,
                       "transcribe worker unwound before cleanup — force-reset busy/hands_free (was soft-lock)");
  emit_status(*app_, *state_);
}

}  // namespace dictation::take
