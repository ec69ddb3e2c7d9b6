#include "dictation/take_worker.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "audio/vad.h"
#include "base/latency.h"
#include "base/logging.h"
#include "base/text.h"
#include "dictation/app_status.h"
#include "dictation/caret_join.h"
#include "dictation/cleanup.h"
#include "dictation/command_mode.h"
#include "dictation/early_decode.h"
#include "dictation/kept_takes.h"
#include "dictation/modes.h"
#include "dictation/native_decode.h"
#include "dictation/polish_config.h"
#include "dictation/repetition_gate.h"
#include "dictation/snippets.h"
#include "dictation/store_dictionary.h"
#include "dictation/take_edges.h"
#include "dictation/take_outcome.h"
#include "dictation/take_state.h"
#include "dictation/transform_runs.h"
#include "dictation/transforms.h"
#include "platform/mic_state.h"
#include "storage/dictionary.h"
#include "storage/failed_takes.h"
#include "storage/snippet_store.h"
#include "transcription/asr_engine.h"
#include "transcription/early_passes.h"
#include "transcription/transcription.h"

namespace dictation::take {
namespace {

constexpr std::string_view kTarget = "murmel::dictation::worker";
using Clock = std::chrono::steady_clock;
using base::latency::ms_since;
using transcription::take_error::TakeError;

TakeError capture_failed(std::string detail) {
  return TakeError::make("capture_failed", "Murmel could not save that recording.", std::move(detail));
}

bool cancel_requested(const dictation::TakeState& state) {
  return state.cancel_requested.load(std::memory_order_acquire);
}

std::size_t words_before(std::string_view text, std::size_t cut) {
  std::size_t n = 0;
  bool in_word = false;
  for (char c : text.substr(0, std::min(cut, text.size()))) {
    const bool space = std::isspace(static_cast<unsigned char>(c)) != 0;
    if (!space && !in_word) ++n;
    in_word = !space;
  }
  return n;
}

std::size_t chars(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

PasteOutcome insert(const TakeEnv& env, const std::string& text, bool auto_paste, const InsertTarget& target,
                    transcription::take_stage::TakeStages* stages) {
  if (env.delivery.insert_take) return env.delivery.insert_take(text, auto_paste, target, stages);
  return {"Text delivery is not available", false, false, false};
}

// The edit command spoken over a selection; never stores history.
TakeOutcome run_command_mode(Handoff& h, const std::string& text, const std::string& selection) {
  const TakeEnv& env = *h.app;
  const std::string source = h.app_name.value_or("");
  auto command = command_mode::parse_command(text);
  if (!command) {
    const auto* entry = transforms::match_spoken(text);
    if (!entry) {
      base::logging::info(kTarget, "command mode: unrecognised instruction ({} chars) — selection untouched",
                          chars(text));
      return Soft{"Didn't catch a command"};
    }
    const auto mode = dictation::resolve_mode_with_context(h.settings->dictation_mode, source,
                                                           h.ax_context.before_caret, h.ax_context.url_mode);
    const auto config = polish_config::for_take(*h.db, *h.settings, {mode, h.bundle_id, h.settings->language});
    transforms::TransformResult result;
    if (env.system.polish) {
      result = transforms::run_installed(*entry, selection, mode, config, *env.system.polish);
    } else {
      result = {selection, std::string(entry->id), "no_model", transforms::TransformStatus::Error};
    }
    if (result.status == transforms::TransformStatus::Succeeded) {
      if (h.state->cancel_epoch.load(std::memory_order_acquire) == h.cancel_epoch) {
        auto out = insert(env, result.text, true, {InsertTarget::Kind::App, h.bundle_id, {}}, nullptr);
        if (!out.pasted) {
          result.status = transforms::TransformStatus::NotEditable;
          result.reason = "paste_failed";
        }
      } else {
        base::logging::warn(kTarget, "stale transform (cancelled while the model ran) — no edit");
        result.status = transforms::TransformStatus::Error;
        result.reason = "cancelled";
        result.text = selection;
      }
    }
    base::logging::info(kTarget, "transform {}: {} ({} selected chars, reason {})", result.id,
                        transforms::stored_word(result.status), chars(selection), result.reason.value_or("-"));
    if (auto r = transforms::record_transform_run(*h.db, transforms::TransformRun::of(result, selection)); !r)
      base::logging::warn(kTarget, "transform run not recorded: {}", r.error());
    return Soft{transforms::message(result)};
  }
  if (h.state->cancel_epoch.load(std::memory_order_acquire) != h.cancel_epoch) {
    base::logging::warn(kTarget, "stale command (cancelled during transcription) — no edit");
    return Soft{"Command cancelled"};
  }
  auto result = transforms::run_command(*command, selection);
  PasteOutcome out;
  if (std::holds_alternative<command_mode::Delete>(*command)) {
    out = env.delivery.delete_selection ? env.delivery.delete_selection(h.bundle_id)
                                        : PasteOutcome{"Text delivery is not available", false, false, false};
  } else {
    out = insert(env, result.text, true, {InsertTarget::Kind::App, h.bundle_id, {}}, nullptr);
  }
  if (!out.pasted) {
    result.status = transforms::TransformStatus::NotEditable;
    result.reason = "paste_failed";
  }
  if (auto r = transforms::record_transform_run(*h.db, transforms::TransformRun::of(result, selection)); !r)
    base::logging::warn(kTarget, "transform run not recorded: {}", r.error());
  const std::string label = command_mode::label(*command);
  base::logging::info(kTarget, "command mode: {} ({} selected chars) → {}", label, chars(selection), out.message);
  return Soft{out.pasted ? label : fmt::format("{} — {}", label, out.message)};
}

// Stages go nowhere when no page can hear them.
class QuietStageSink final : public transcription::take_stage::StageSink {
 public:
  std::expected<void, std::string> send(const transcription::take_stage::TakeStagePayload&) override { return {}; }
};

}  // namespace

TakeResult run_pipeline(Handoff& h, transcription::take_stage::TakeStages& stages, ClipSlot& slot) {
  std::shared_ptr<audio::vad::WarmVad> detector = h.settings->denoise ? h.state->warm_vad.get() : nullptr;
  if (!h.capture) return std::unexpected(capture_failed("the capture-stop thread panicked"));
  auto ended = h.capture->join();
  h.capture.reset();
  if (!ended) return std::unexpected(capture_failed(std::move(ended.error())));
  auto finished = audio::record::finish_recording(std::move(*ended), detector.get());
  if (!finished) return std::unexpected(capture_failed(std::move(finished.error())));
  return run_after_capture(h, stages, slot, std::move(*finished));
}

TakeResult run_after_capture(Handoff& h, transcription::take_stage::TakeStages& stages, ClipSlot& slot,
                             audio::record::RecordingResult rec) {
  const TakeEnv& env = *h.app;
  dictation::TakeState& state = *h.state;
  const base::AppSettings& settings = *h.settings;

  const std::int64_t samples_ready_ms = ms_since(h.stop_instant);
  base::logging::info(kTarget, "samples ready: {} speech={:.2f}s voiced={:.2f}s hold_wall={:.2f}s dsp_ms={}",
                      rec.clip.path().string(), rec.speech_seconds, rec.voiced_seconds, rec.capture_seconds,
                      samples_ready_ms);
  const auto take_id = rec.clip.take_id();
  stages.set_take_id(take_id);
  slot.clip.emplace(std::move(rec.clip));
  slot.speech_seconds = rec.speech_seconds;
  slot.source_app = h.app_name;

  if (cancel_requested(state)) return Cancelled{};
  if (rec.device_errored)
    return std::unexpected(TakeError::make(
        "mic_disconnected", "Microphone disconnected mid-take — the partial audio was saved, press Retry.",
        "input device failed mid-take"));

  const int mic = env.system.mic_authorization ? env.system.mic_authorization() : 3;
  float peak = 0;
  for (float v : rec.samples) peak = std::max(peak, std::fabs(v));
  if (!rec.samples.empty())
    platform::LAST_STREAM_SEEN.store(peak == 0.0f ? platform::StreamSeen::Silence : platform::StreamSeen::Sound);
  if (!rec.samples.empty() && peak == 0.0f) {
    base::logging::warn(kTarget, "silent-capture gate: peak=0 over {} samples, mic={} — not transcribing",
                        rec.samples.size(), mic_state_name(mic));
    return SilentCapture{mic, mic != 3 && mic != 7};
  }
  if (rec.voiced_seconds < kMinVoicedSeconds || !rec.has_speech) {
    base::logging::info(kTarget, "no-speech gate: voiced={:.2f}s speech_present={} below threshold — skipping ASR",
                        rec.voiced_seconds, rec.has_speech);
    return Soft{"Didn't catch any speech — hold and speak"};
  }

  auto model = env.system.native_model_ready ? env.system.native_model_ready(settings.native_model) : std::nullopt;
  if (!model)
    return std::unexpected(
        TakeError::make("model_missing", "No speech model installed — open Settings → Models and download one.",
                        fmt::format("native model {} not downloaded", settings.native_model)));

  std::optional<std::string> bias;
  if (auto terms = storage::db::bias_terms(*h.db, kBiasTerms); terms) {
    bias = transcription::asr_engine::build_bias_prompt(*terms);
  } else {
    base::logging::warn(kTarget, "dictionary bias unavailable ({}) — decoding unbiased", terms.error());
  }
  if (cancel_requested(state)) return Cancelled{};

  stages.emit(transcription::take_stage::TakeStage::Decoding);
  const auto prefs = transcription::languages::LanguagePrefs::from_settings(settings.language, settings.language_set,
                                                                            settings.language_auto);
  std::expected<AsrOutput, std::string> decoded;
  {
    std::optional<transcription::transcribe_progress::AppProgress> pages;
    transcription::transcribe_progress::NoObserver quiet;
    std::optional<transcription::transcribe_progress::TakeProgress> progress;
    if (env.emitter) {
      pages.emplace(*env.emitter);
      progress.emplace(*pages);
    }
    transcription::transcribe_progress::TakeObserver& inner =
        progress ? static_cast<transcription::transcribe_progress::TakeObserver&>(*progress)
                 : static_cast<transcription::transcribe_progress::TakeObserver&>(quiet);
    PersistTakeChunks observer(inner, *h.db, take_id);
    // Long takes are cut in the pauses the warm detector heard as the take recorded (or
    // hears now), by loudness without it.
    const auto warm = state.warm_vad.get();
    std::optional<transcription::DecidedSpeech> heard;
    if (rec.stream_voiced) heard.emplace(std::move(*rec.stream_voiced), rec.trimmed_from / audio::vad::kFrame);
    audio::vad::ZuzezActivity* speech = heard ? static_cast<audio::vad::ZuzezActivity*>(&*heard) : warm.get();
    // What was decoded while the take was spoken; the pass in flight is waited for.
    std::shared_ptr<transcription::EarlyPasses> early;
    if (h.early) {
      std::optional<std::size_t> take_end;
      if (rec.stream_voiced) take_end = rec.trimmed_from + rec.samples.size();
      const auto waited_from = Clock::now();
      auto begun = std::exchange(h.early, nullptr);
      early = begun->finish(take_end);
      base::logging::info(kTarget,
                          "early decode: {} pass(es) decoded while the take recorded, {}ms waited for the last",
                          early->size(), ms_since(waited_from));
      // Passes of another model (the setting changed during the take) stand for nothing.
      if (begun->model_id() != model->id) early.reset();
    }
    decoded = transcribe_native(*state.transcription, *model, std::move(rec.samples), prefs, bias, observer, speech,
                                early.get());
  }
  if (!decoded) {
    if (decoded.error() == transcription::kUserCancelled) return Cancelled{};
    return std::unexpected(transcription::take_error::transcription_failed(std::move(decoded.error())));
  }
  if (cancel_requested(state)) return Cancelled{};
  AsrOutput asr = std::move(*decoded);

  std::optional<std::string> take_key;
  if (asr.degraded) {
    const std::string reason = asr.first_window_error.value_or("some of this take did not decode");
    if (!slot.clip) {
      base::logging::warn(kTarget, "degraded take ({}/{} windows failed) — no clip to preserve", asr.failed_windows,
                          asr.windows);
    } else {
      auto clip = std::move(*slot.clip);
      slot.clip.reset();
      auto row = keep_failed_take(*h.db, env.paths.recovery, clip, slot.source_app, reason, slot.speech_seconds);
      if (row) take_key = row->take_id.value_or(row->id);
      base::logging::warn(kTarget, "degraded take ({}/{} windows failed) — clip preserved for retry: {}",
                          asr.failed_windows, asr.windows, row.has_value());
    }
  }

  std::string text = std::move(asr.text);
  if (auto verdict = dictation::degenerate_cutoff(text); verdict.degenerate) {
    const std::size_t kept_words = verdict.cut ? words_before(text, *verdict.cut) : 0;
    if (verdict.cut && kept_words >= kMinWordsBeforeLoop) {
      const std::size_t dropped = text.size() - *verdict.cut;
      text.resize(*verdict.cut);
      base::logging::info(kTarget, "hallucination gate: truncated degenerate tail (kept {} chars, dropped {} chars)",
                          text.size(), dropped);
    } else {
      base::logging::info(kTarget, "hallucination gate: rejected degenerate ASR output ({} chars)", text.size());
      return Rejected{"Didn't catch any speech — hold and speak", "gate: possible repetition loop"};
    }
  }
  const std::string raw = text;

  if (h.command_selection) return run_command_mode(h, text, *h.command_selection);

  const std::string source = h.app_name.value_or("");
  const auto mode = dictation::resolve_mode_with_context(settings.dictation_mode, source, h.ax_context.before_caret,
                                                         h.ax_context.url_mode);
  const auto level = dictation::cleanup_level_from_setting(settings.cleanup_level);
  const auto config = polish_config::for_take(*h.db, settings, {mode, h.bundle_id, settings.language});

  const auto cleanup_start = Clock::now();
  const bool structure_on = dictation::structure_enabled_for(settings.structure_enabled, settings.dictation_mode);
  const auto format = dictation::structure_format_for_take(structure_on, settings.structure_app_overrides,
                                                           h.bundle_id.value_or(""), mode);
  dictation::StoreDictionary dictionary(h.db);
  dictation::PolishContext polish{&stages, mode, config, env.system.polish.get()};
  auto cleaned = dictation::run_cleanup_for_language(raw, level, mode, format, config.style, rec.pauses,
                                                     asr.language, &dictionary, polish);
  std::string final_text = dictation::join_for_mode(cleaned.text, h.ax_context.before_caret, mode);
  final_text = dictation::join_after(final_text, h.ax_context.after_caret, h.ax_context.selected_text, mode);
  if (auto rules = storage::db::snippet_rules(*h.db); !rules) {
    base::logging::warn(kTarget, "snippets unavailable ({}) — pasting text unexpanded", rules.error());
  } else if (!rules->empty()) {
    final_text =
        snippets::expand_snippets(final_text, *rules, snippets::snippet_scope_from_setting(settings.snippet_scope));
  }
  final_text = snippets::append_signature(final_text, settings.signature,
                                          snippets::signature_mode_from_setting(settings.signature_mode), mode);
  const std::int64_t cleanup_ms = ms_since(cleanup_start);
  if (level == dictation::CleanupLevel::High && env.system.polish) env.system.polish->log_skip_counts();
  base::logging::info(kTarget, "cleanup-pipeline: level={} mode={} dictation_setting={} cleanup_level={}",
                      dictation::debug_name(level), dictation::debug_name(mode), settings.dictation_mode,
                      settings.cleanup_level);

  if (cancel_requested(state)) return Cancelled{};
  const bool epoch_same = state.cancel_epoch.load(std::memory_order_acquire) == h.cancel_epoch;
  if (!epoch_same)
    base::logging::warn(kTarget, "stale dictation (cancelled during transcription) — copy only, no paste");

  // Whether the focused element takes text is judged by the delivery itself, which
  // says why and shows the copy card when it does not.
  const bool attempt = settings.auto_paste && epoch_same;
  InsertTarget target;
  bool auto_paste = attempt;
  if (h.scratchpad_note) {
    target = {InsertTarget::Kind::Note, std::nullopt, *h.scratchpad_note};
    auto_paste = epoch_same;
  } else {
    target = {InsertTarget::Kind::App, h.bundle_id, {}};
  }
  const auto paste_start = Clock::now();
  PasteOutcome pasted = insert(env, final_text, auto_paste, target, &stages);
  nlohmann::ordered_json context;
  context["appCategory"] = base::text::ascii_lower(dictation::debug_name(dictation::mode_for_app(source)));
  context["pasted"] = pasted.pasted;
  context["textFieldFocused"] = !pasted.not_text_field;
  emit(env, "take_context", context);
  const std::int64_t paste_ms = ms_since(paste_start);
  const std::int64_t pipeline_ms = ms_since(h.stop_instant);

  base::latency::PipelineSpans spans;
  spans.backend = "native";
  spans.hold_clipboard_ms = pipeline_ms;
  spans.press_capture_ms = rec.press_to_capture_ms;
  spans.capture_ms = static_cast<std::int64_t>(rec.capture_seconds * 1000.0);
  spans.samples_ready_ms = samples_ready_ms;
  spans.asr_load_ms = static_cast<std::int64_t>(asr.load_ms);
  spans.asr_decode_ms = static_cast<std::int64_t>(asr.decode_ms);
  spans.cleanup_ms = cleanup_ms;
  spans.paste_ms = paste_ms;
  spans.pasted = pasted.pasted;
  base::logging::info(kTarget, "{}", spans.summary_line());
  if (env.system.log_snapshot_async) env.system.log_snapshot_async(env.paths.data_root);

  // A text held back from a password field stays on the copy card only: it is not
  // written to the history, previewed or sent to the pages.
  if (pasted.secure_hold) return Soft{pasted.message};

  storage::db::NewTranscript row;
  row.text = final_text;
  row.backend = "native";
  row.pipeline_ms = pipeline_ms;
  row.source_app = h.app_name;
  row.created_at = std::chrono::system_clock::now();
  row.raw_text = raw;
  row.asr_seconds = asr.asr_seconds;
  row.speech_seconds = slot.speech_seconds;
  auto entry = storage::db::insert_transcript_for_take(*h.db, row, take_key);
  if (!entry) return std::unexpected(transcription::take_error::history_write_failed(std::move(entry.error())));
  std::string joined;
  for (const auto& s : cleaned.stages) joined += (joined.empty() ? "" : ",") + s;
  if (auto r = storage::db::set_take_formatting(*h.db, entry->id, joined, cleaned.polish_skip); !r)
    base::logging::warn(kTarget, "formatting trace not recorded: {}", r.error());
  entry->stages_that_ran = joined;
  entry->polish_skip_reason = cleaned.polish_skip;
  std::optional<std::string> partial;
  if (asr.degraded) partial = asr.first_window_error.value_or("some of this take did not decode");
  return Delivered{std::move(pasted), std::move(*entry), pipeline_ms, attempt, std::move(partial)};
}

transcription::take_stage::TakeStage terminal_stage(const TakeResult& result) {
  using transcription::take_stage::TakeStage;
  if (!result) return TakeStage::Error;
  if (std::holds_alternative<Delivered>(*result)) return TakeStage::Done;
  if (std::holds_alternative<Cancelled>(*result)) return TakeStage::Cancelled;
  return TakeStage::Empty;
}

void run_worker(Handoff h) {
  run_worker_with(std::move(h), [](Handoff& h, transcription::take_stage::TakeStages& stages, ClipSlot& slot) {
    return run_pipeline(h, stages, slot);
  });
}

void run_worker_with(
    Handoff h, const std::function<TakeResult(Handoff&, transcription::take_stage::TakeStages&, ClipSlot&)>& pipeline) {
  WorkerBusyGuard guard(h.app, h.state);
  std::unique_ptr<transcription::take_stage::StageSink> sink;
  if (h.app->emitter) {
    sink = std::make_unique<transcription::take_stage::AppStageSink>(*h.app->emitter);
  } else {
    sink = std::make_unique<QuietStageSink>();
  }
  transcription::take_stage::TakeStages stages(std::move(sink));
  ClipSlot slot;

  TakeResult result = pipeline(h, stages, slot);

  std::optional<std::uint32_t> words;
  if (result) {
    if (const auto* d = std::get_if<Delivered>(&*result);
        d && d->entry.word_count >= 0 && d->entry.word_count <= std::numeric_limits<std::uint32_t>::max())
      words = static_cast<std::uint32_t>(d->entry.word_count);
  }
  stages.emit(terminal_stage(result), words);
  report_outcome(h, std::move(result), slot);

  dictation::TakeState& state = *h.state;
  const TakeEnv& env = *h.app;
  state.busy.set(false);
  state.hands_free.set(false);
  release_cancel_chord(env);
  if (env.shell.after_recording) env.shell.after_recording(env.shell.idle_pill_on && env.shell.idle_pill_on());
  emit_status(env, state);
  guard.disarm();
}

}  // namespace dictation::take
