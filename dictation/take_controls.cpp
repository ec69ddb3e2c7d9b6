#include "dictation/take_controls.h"

#include "audio/record.h"
#include "base/logging.h"
#include "dictation/app_status.h"
#include "dictation/early_decode.h"
#include "dictation/kept_takes.h"
#include "dictation/take_edges.h"
#include "dictation/take_state.h"
#include "storage/failed_takes.h"
#include "transcription/transcription.h"

namespace dictation::take {
namespace {

constexpr std::string_view kTarget = "murmel::dictation::controls";

// Ends the capture of a cancelled recording and keeps its clip; the kept row as JSON,
// else null.
nlohmann::json keep_cancelled_capture(const TakeEnv& env, dictation::TakeState& state,
                                      std::shared_ptr<audio::record::ActiveRecording> recording) {
  auto ended = audio::record::end_capture(std::move(*recording));
  if (!ended) {
    base::logging::info(kTarget, "cancelled take had no clip to keep: {}", ended.error());
    return nullptr;
  }
  auto finished = audio::record::finish_recording(std::move(*ended), nullptr);
  if (!finished) {
    base::logging::info(kTarget, "cancelled take had no clip to keep: {}", finished.error());
    return nullptr;
  }
  if (!state.db) return nullptr;
  auto row = keep_cancelled_take(*state.db, env.paths.recovery, finished->clip, std::nullopt,
                                 finished->speech_seconds);
  if (!row) return nullptr;
  return storage::db::to_json(*row);
}

}  // namespace

std::string_view display(StopOrigin origin) {
  switch (origin) {
    case StopOrigin::Hotkey: return "the hotkey";
    case StopOrigin::OnScreen: return "the pill / on-screen stop";
    case StopOrigin::MenuBar: return "the tray menu";
  }
  return "the hotkey";
}

std::string_view debug_name(StopOrigin origin) {
  switch (origin) {
    case StopOrigin::Hotkey: return "Hotkey";
    case StopOrigin::OnScreen: return "OnScreen";
    case StopOrigin::MenuBar: return "MenuBar";
  }
  return "Hotkey";
}

void stop_take_with(StopOrigin origin, const AppHandle& app, const std::shared_ptr<dictation::TakeState>& state) {
  if (app->hotkeys.end_hands_free) app->hotkeys.end_hands_free();
  base::logging::info(kTarget, "take stop via {}", display(origin));
  stop_and_transcribe(app, state);
}

bool cancel_take(const AppHandle& app, const std::shared_ptr<dictation::TakeState>& state) {
  const bool recording = state->is_recording.get();
  const bool busy = state->busy.get();
  if (!recording && !busy) {
    base::logging::debug(kTarget, "cancel requested with no take in flight — ignored");
    release_cancel_chord(*app);
    return false;
  }
  state->cancel_requested.store(true, std::memory_order_release);
  if (recording) cancel_recording(app, state);
  const bool decode_cancelled = state->transcription && state->transcription->cancel_in_flight_for_user();
  release_cancel_chord(*app);
  base::logging::info(kTarget, "M3-D cancel: recording={} busy={} decode_cancelled={}", recording, busy,
                      decode_cancelled);
  return true;
}

void cancel_recording(const AppHandle& app, const std::shared_ptr<dictation::TakeState>& state) {
  state->cancel_epoch.fetch_add(1, std::memory_order_acq_rel);
  const bool was_recording = state->is_recording.with([](bool& r) { return std::exchange(r, false); });
  if (!was_recording) return;
  const TakeEnv& env = *app;
  if (state->transcription) state->transcription->set_live_recording(false);
  // The decode begun while it recorded stops deciding; its pass in flight ends with the
  // user's cancel, and nothing it decoded is used.
  if (auto early = state->early_decode.take()) early->stop();
  state->hands_free.set(false);
  state->command_selection.set(std::nullopt);
  end_take_audio(env, *state);
  emit(env, "recording", false);

  // The slot stays locked while the capture ends and the clip is kept, so nothing
  // else picks up a half-ended recording.
  nlohmann::json failed = state->active_recording.with([&](std::shared_ptr<audio::record::ActiveRecording>& slot) {
    auto recording = std::exchange(slot, nullptr);
    if (!recording) return nlohmann::json(nullptr);
    return keep_cancelled_capture(env, *state, std::move(recording));
  });

  state->last_error.set(std::nullopt);
  emit(env, "take_cancelled", {{"failed", failed}, {"message", "Cancelled"}});
  emit(env, "take_done", {{"message", "Cancelled"}, {"ok", false}});
  emit_status(env, *state);
  if (env.shell.after_recording) env.shell.after_recording(env.shell.idle_pill_on && env.shell.idle_pill_on());
  base::logging::info(kTarget, "recording cancelled");
  base::logging::info(kTarget, "cancelled take clip kept: {}", !failed.is_null());
}

void toggle_hands_free(const AppHandle& app, const std::shared_ptr<dictation::TakeState>& state, StopOrigin origin) {
  const bool latched = state->hands_free.with([](bool& h) { return std::exchange(h, false); });
  if (latched) {
    stop_take_with(origin, app, state);
    return;
  }
  if (!state->is_recording.get() && !state->busy.get()) start_recording(app, state);
  if (state->is_recording.get()) {
    state->hands_free.set(true);
    state->hands_free_by_chord.set(true);
    base::logging::info(kTarget, "hands-free ON source=chord origin={}", debug_name(origin));
  } else {
    base::logging::warn(kTarget, "hands-free toggle failed reason=take_did_not_start origin={}", debug_name(origin));
  }
  emit_status(*app, *state);
}

void manual_toggle(const AppHandle& app, const std::shared_ptr<dictation::TakeState>& state) {
  if (state->is_recording.get()) {
    state->hands_free.set(false);
    stop_take_with(StopOrigin::OnScreen, app, state);
    return;
  }
  start_recording(app, state);
}

void on_will_sleep(const AppHandle& app, const std::shared_ptr<dictation::TakeState>& state) {
  if (!state->is_recording.get()) return;
  base::logging::info(kTarget, "sleep mid-take — parking the dictation take");
  cancel_recording(app, state);
  release_cancel_chord(*app);
}

}  // namespace dictation::take
