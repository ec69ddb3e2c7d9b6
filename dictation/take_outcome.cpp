#include "dictation/take_outcome.h"

#include <fmt/format.h>

#include "base/logging.h"
#include "base/text.h"
#include "dictation/app_status.h"
#include "dictation/kept_takes.h"
#include "dictation/take_edges.h"
#include "dictation/take_state.h"

namespace dictation::take {
namespace {

constexpr std::string_view kTarget = "murmel::dictation::outcome";

// Moves the clip out of the slot and keeps it; the kept row as JSON, else null.
nlohmann::json keep_clip(Handoff& h, ClipSlot& slot, std::optional<std::string_view> error) {
  if (!slot.clip) return nullptr;
  auto clip = std::move(*slot.clip);
  slot.clip.reset();
  const auto& recovery = h.app->paths.recovery;
  auto row = error ? keep_failed_take(*h.db, recovery, clip, slot.source_app, *error, slot.speech_seconds)
                   : keep_cancelled_take(*h.db, recovery, clip, slot.source_app, slot.speech_seconds);
  if (!row) return nullptr;
  return storage::db::to_json(*row);
}

void take_done(const TakeEnv& env, nlohmann::json payload) { emit(env, "take_done", payload); }

void report_error(Handoff& h, const transcription::take_error::TakeError& e, ClipSlot& slot) {
  const TakeEnv& env = *h.app;
  base::logging::error(kTarget, "pipeline failed [{}]: {}", e.code, e.detail);
  h.state->last_error.set(transcription::take_error::LastError::make(e.code, e.message));
  nlohmann::json failed = keep_clip(h, slot, e.message);
  emit(env, "transcript_error",
       transcription::take_error::error_payload(
           e, failed.is_null() ? std::nullopt : std::optional<nlohmann::json>(failed)));
  take_done(env, {{"code", e.code}, {"message", e.message}, {"ok", false}});
  if (env.shell.notify) env.shell.notify("Murmel — Failed", e.message);
}

constexpr const char* kPartialTakeMessage =
    "Part of that take did not decode — its audio is kept: press Retry under Failed and unfinished dictations on "
    "Home.";

void report_delivered(Handoff& h, Delivered& d) {
  const TakeEnv& env = *h.app;
  dictation::TakeState& state = *h.state;
  if (d.paste.pasted) {
    mark_dictation_proven(env, state);
    state.last_error.set(std::nullopt);
  } else if (d.paste.copied) {
    state.last_error.set(h.settings->auto_paste ? std::optional(transcription::take_error::LastError::make(
                                                      "paste_not_confirmed",
                                                      "The paste may not have landed — the text is on your clipboard."))
                                                : std::nullopt);
  } else {
    base::logging::warn(kTarget, "take {}: {}", d.entry.id, d.paste.message);
    state.last_error.set(transcription::take_error::LastError::make(
        "clipboard_failed", "Murmel could not put the text on the clipboard — it is saved in History."));
  }
  if (d.partial) {
    // Said where the person looks: on the pill now and on Home, where the kept audio waits
    // with its Retry.
    base::logging::warn(kTarget, "take {}: part of it did not decode ({}) — its audio is kept for a retry", d.entry.id,
                        *d.partial);
    state.last_error.set(transcription::take_error::LastError::make("take_partial", kPartialTakeMessage));
  }
  const auto raw = d.entry.raw_text ? base::text::trim_ascii(*d.entry.raw_text) : std::string_view{};
  state.raw_text_available.set(!raw.empty() && raw != base::text::trim_ascii(d.entry.text));

  emit(env, "transcript", storage::db::to_json(d.entry));
  if (d.entry.polish_skip_reason) emit(env, "polish_skipped", *d.entry.polish_skip_reason);
  emit(env, "paste_outcome", d.paste.message);
  const std::int64_t total = h.db->total_words();
  play_take_earcon(env, state, d.paste.pasted, total - d.entry.word_count, total);
  if (d.paste_attempted && !d.paste.pasted)
    emit(env, "paste_failed", transcription::take_error::paste_failed_payload(d.entry.id, d.paste.copied));
  emit(env, "latency",
       {{"asrSeconds", d.entry.asr_seconds}, {"pipelineMs", d.pipeline_ms}, {"speechSeconds", d.entry.speech_seconds}});
  if (d.partial) emit(env, "take_partial", {{"message", kPartialTakeMessage}, {"reason", *d.partial}});
  take_done(env, {{"message", d.partial ? nlohmann::json(kPartialTakeMessage) : nlohmann::json(nullptr)},
                  {"ok", true},
                  {"pasted", d.paste.pasted}});
  if (env.shell.notify)
    env.shell.notify("Murmel", fmt::format("{}\n({} · {}ms)", text_preview(d.entry.text), d.paste.message,
                                           d.pipeline_ms));
  base::logging::info(kTarget, "transcript ok words={} pasted={} pipeline_ms={}", d.entry.word_count, d.paste.pasted,
                      d.pipeline_ms);
}

}  // namespace

std::string text_preview(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count == 100) return std::string(text.substr(0, i)) + "…";
    ++count;
  }
  return std::string(text);
}

void mark_dictation_proven(const TakeEnv& env, dictation::TakeState& state) {
  std::optional<base::AppSettings> copy = state.settings.with([](base::AppSettings& s) {
    if (s.dictation_proven) return std::optional<base::AppSettings>();
    s.dictation_proven = true;
    return std::optional<base::AppSettings>(s);
  });
  if (!copy) return;
  if (env.system.persist_settings) {
    if (auto r = env.system.persist_settings(*copy); !r)
      base::logging::warn(kTarget, "dictation_proven not persisted: {}", r.error());
  }
  emit(env, "dictation_proven", nullptr);
}

void report_outcome(Handoff& h, TakeResult result, ClipSlot& slot) {
  const TakeEnv& env = *h.app;
  dictation::TakeState& state = *h.state;
  if (!result) return report_error(h, result.error(), slot);
  std::visit(
      [&](auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, Delivered>) {
          report_delivered(h, o);
        } else if constexpr (std::is_same_v<T, Soft>) {
          state.last_error.set(std::nullopt);
          emit(env, "paste_outcome", o.message);
          take_done(env, {{"message", o.message}, {"ok", false}});
          base::logging::info(kTarget, "soft take outcome: {}", o.message);
        } else if constexpr (std::is_same_v<T, Rejected>) {
          state.last_error.set(std::nullopt);
          nlohmann::json failed = keep_clip(h, slot, o.reason);
          base::logging::info(kTarget, "rejected take: {} (recoverable={})", o.reason, !failed.is_null());
          emit(env, "transcript_error", {{"failed", failed}, {"message", o.message}});
          take_done(env, {{"message", o.message}, {"ok", false}});
        } else if constexpr (std::is_same_v<T, SilentCapture>) {
          state.last_error.set(std::nullopt);
          std::string message =
              o.needs_permission
                  ? "That take recorded pure silence — the sound server is not letting Murmel hear the microphone."
                  : "That take recorded pure silence — check your input device, it may be muted.";
          if (o.needs_permission && env.system.named) message = env.system.named(std::move(message));
          nlohmann::json failed = keep_clip(h, slot, "silent capture: input delivered digital silence");
          if (o.needs_permission) emit(env, "mic_permission_required", mic_gate_notice(o.mic_state, false));
          emit(env, "take_failed",
               {{"code", "silent_capture"},
                {"failed", failed},
                {"message", message},
                {"needsPermission", o.needs_permission},
                {"status", mic_state_name(o.mic_state)}});
          take_done(env, {{"message", message}, {"ok", false}});
          base::logging::warn(kTarget, "silent capture: mic={} needs_permission={} (recoverable={})",
                              mic_state_name(o.mic_state), o.needs_permission, !failed.is_null());
        } else {
          state.last_error.set(std::nullopt);
          nlohmann::json failed = keep_clip(h, slot, std::nullopt);
          emit(env, "take_cancelled", {{"failed", failed}, {"message", "Cancelled"}});
          take_done(env, {{"message", "Cancelled"}, {"ok", false}});
          base::logging::info(kTarget, "take cancelled by the user (clip kept={})", !failed.is_null());
        }
      },
      *result);
}

}  // namespace dictation::take
