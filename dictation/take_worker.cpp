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

// Moves the take's clip into the slot, so every end of the take can keep it for a retry;
// gives the take's id.
std::optional<std::string> hold_clip(const Handoff& h, transcription::take_stage::TakeStages& stages, ClipSlot& slot,
                                     audio::record::RecordingResult& rec, std::int64_t samples_ready_ms) {
  base::logging::info(kTarget, "samples ready: {} speech={:.2f}s voiced={:.2f}s hold_wall={:.2f}s dsp_ms={}",
                      rec.clip.path().string(), rec.speech_seconds, rec.voiced_seconds, rec.capture_seconds,
                      samples_ready_ms);
  auto take_id = rec.clip.take_id();
  stages.set_take_id(take_id);
  slot.clip.emplace(std::move(rec.clip));
  slot.speech_seconds = rec.speech_seconds;
  slot.source_app = h.app_name;
  return take_id;
}

// Samples that are all exactly zero: the sound server gave us no microphone, whatever
// the grant says. Tells the microphone probe what the stream showed either way.
std::optional<SilentCapture> silent_capture_gate(const TakeEnv& env, const std::vector<float>& samples) {
  const MicAuth mic = env.system.mic_authorization ? env.system.mic_authorization() : MicAuth::Authorized;
  float peak = 0;
  for (float v : samples) peak = std::max(peak, std::fabs(v));
  if (samples.empty()) return std::nullopt;
  platform::LAST_STREAM_SEEN.store(peak == 0.0f ? platform::StreamSeen::Silence : platform::StreamSeen::Sound);
  if (peak != 0.0f) return std::nullopt;
  base::logging::warn(kTarget, "silent-capture gate: peak=0 over {} samples, mic={} — not transcribing",
                      samples.size(), mic_state_name(mic));
  return SilentCapture{mic, mic != MicAuth::Authorized && mic != MicAuth::Silent};
}

// The gates a recording passes before it is decoded: a cancel, a device that failed
// mid-take, a silent source, too little speech. Nothing when the take goes on.
std::optional<TakeResult> gate_recording(const TakeEnv& env, const dictation::TakeState& state,
                                         const audio::record::RecordingResult& rec) {
  if (cancel_requested(state)) return Cancelled{};
  if (rec.device_errored)
    return std::unexpected(TakeError::make(
        "mic_disconnected", "Microphone disconnected mid-take — the partial audio was saved, press Retry.",
        "input device failed mid-take"));
  if (auto silent = silent_capture_gate(env, rec.samples)) return *silent;
  if (rec.voiced_seconds < kMinVoicedSeconds || !rec.has_speech) {
    base::logging::info(kTarget, "no-speech gate: voiced={:.2f}s speech_present={} below threshold — skipping ASR",
                        rec.voiced_seconds, rec.has_speech);
    return Soft{"Didn't catch any speech — hold and speak"};
  }
  return std::nullopt;
}

std::expected<transcription::ModelRef, TakeError> model_for_take(const TakeEnv& env,
                                                                 const base::AppSettings& settings) {
  auto model = env.system.native_model_ready ? env.system.native_model_ready(settings.native_model) : std::nullopt;
  if (!model)
    return std::unexpected(
        TakeError::make("model_missing", "No speech model installed — open Settings → Models and download one.",
                        fmt::format("native model {} not downloaded", settings.native_model)));
  return std::move(*model);
}

// The dictionary's terms as the decode's prompt; a dictionary that cannot be read only
// costs the take its bias.
std::optional<std::string> dictionary_bias(storage::db::Database& db) {
  auto terms = storage::db::bias_terms(db, kBiasTerms);
  if (!terms) {
    base::logging::warn(kTarget, "dictionary bias unavailable ({}) — decoding unbiased", terms.error());
    return std::nullopt;
  }
  return transcription::asr_engine::build_bias_prompt(*terms);
}

// What was decoded while the take was spoken, once the pass in flight is done; nothing
// when no early decode ran or it decoded with another model (the setting changed
// during the take), whose passes stand for nothing.
std::shared_ptr<transcription::EarlyPasses> finish_early_passes(Handoff& h, const transcription::ModelRef& model,
                                                                std::optional<std::size_t> take_end) {
  if (!h.early) return nullptr;
  const auto waited_from = Clock::now();
  auto begun = std::exchange(h.early, nullptr);
  auto early = begun->finish(take_end);
  base::logging::info(kTarget, "early decode: {} pass(es) decoded while the take recorded, {}ms waited for the last",
                      early->size(), ms_since(waited_from));
  if (begun->model_id() != model.id) early.reset();
  return early;
}

// Decodes the take's samples, telling the pages of each window and keeping the merged
// prefix with the take as it grows.
std::expected<AsrOutput, std::string> decode_take(Handoff& h, const transcription::ModelRef& model,
                                                  std::optional<std::string> bias,
                                                  const std::optional<std::string>& take_id,
                                                  std::vector<float> samples,
                                                  std::optional<std::vector<bool>> stream_voiced,
                                                  std::size_t trimmed_from) {
  const TakeEnv& env = *h.app;
  dictation::TakeState& state = *h.state;
  const base::AppSettings& settings = *h.settings;
  const auto prefs = transcription::languages::LanguagePrefs::from_settings(settings.language, settings.language_set,
                                                                            settings.language_auto);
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
  std::optional<std::size_t> take_end;
  if (stream_voiced) take_end = trimmed_from + samples.size();
  std::optional<transcription::DecidedSpeech> heard;
  if (stream_voiced) heard.emplace(std::move(*stream_voiced), trimmed_from / audio::vad::kFrame);
  audio::vad::ZuzezActivity* speech = heard ? static_cast<audio::vad::ZuzezActivity*>(&*heard) : warm.get();
  auto early = finish_early_passes(h, model, take_end);
  return transcribe_native(*state.transcription, model, std::move(samples), prefs, std::move(bias), observer, speech,
                           early.get());
}

// A take that decoded only in part keeps its clip as a failed take, so Retry can decode
// it again; the history row then belongs to that take. The failed take's key.
std::optional<std::string> keep_degraded_take(const Handoff& h, ClipSlot& slot, const AsrOutput& asr) {
  if (!asr.degraded) return std::nullopt;
  const std::string reason = asr.first_window_error.value_or("some of this take did not decode");
  if (!slot.clip) {
    base::logging::warn(kTarget, "degraded take ({}/{} windows failed) — no clip to preserve", asr.failed_windows,
                        asr.windows);
    return std::nullopt;
  }
  auto clip = std::move(*slot.clip);
  slot.clip.reset();
  auto row = keep_failed_take(*h.db, h.app->paths.recovery, clip, slot.source_app, reason, slot.speech_seconds);
  base::logging::warn(kTarget, "degraded take ({}/{} windows failed) — clip preserved for retry: {}",
                      asr.failed_windows, asr.windows, row.has_value());
  if (!row) return std::nullopt;
  return row->take_id.value_or(row->id);
}

// A decode that fell into a repetition loop: the loop's tail is cut off when enough
// words come before it, else the whole text is refused.
std::expected<std::string, Rejected> cut_repetition_loop(std::string text) {
  const auto verdict = dictation::degenerate_cutoff(text);
  if (!verdict.degenerate) return text;
  const std::size_t kept_words = verdict.cut ? words_before(text, *verdict.cut) : 0;
  if (!verdict.cut || kept_words < kMinWordsBeforeLoop) {
    base::logging::info(kTarget, "hallucination gate: rejected degenerate ASR output ({} chars)", text.size());
    return std::unexpected(Rejected{"Didn't catch any speech — hold and speak", "gate: possible repetition loop"});
  }
  const std::size_t dropped = text.size() - *verdict.cut;
  text.resize(*verdict.cut);
  base::logging::info(kTarget, "hallucination gate: truncated degenerate tail (kept {} chars, dropped {} chars)",
                      text.size(), dropped);
  return text;
}

// The snippets expanded in the text and the signature put after it.
std::string with_snippets_and_signature(storage::db::Database& db, const base::AppSettings& settings,
                                        std::string text, platform::focus::DictationMode mode) {
  if (auto rules = storage::db::snippet_rules(db); !rules) {
    base::logging::warn(kTarget, "snippets unavailable ({}) — pasting text unexpanded", rules.error());
  } else if (!rules->empty()) {
    text = snippets::expand_snippets(text, *rules, snippets::snippet_scope_from_setting(settings.snippet_scope));
  }
  return snippets::append_signature(text, settings.signature,
                                    snippets::signature_mode_from_setting(settings.signature_mode), mode);
}

struct CleanedTake {
  dictation::CleanupOutcome cleanup;  // the stages that ran and why polish was skipped
  std::string text;                   // joined to the text around the caret, snippets and signature in
  std::int64_t cleanup_ms = 0;
};

// The raw text cleaned for the focused application's mode, joined to what surrounds
// the caret, with snippets and signature.
CleanedTake clean_take(const Handoff& h, transcription::take_stage::TakeStages& stages, const std::string& raw,
                       const dictation::Pauses& pauses, std::string_view language) {
  const TakeEnv& env = *h.app;
  const base::AppSettings& settings = *h.settings;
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
  auto cleaned = dictation::run_cleanup_for_language(raw, level, mode, format, config.style, pauses, language,
                                                     &dictionary, polish);
  std::string text = dictation::join_for_mode(cleaned.text, h.ax_context.before_caret, mode);
  text = dictation::join_after(text, h.ax_context.after_caret, h.ax_context.selected_text, mode);
  text = with_snippets_and_signature(*h.db, settings, std::move(text), mode);
  const std::int64_t cleanup_ms = ms_since(cleanup_start);
  if (level == dictation::CleanupLevel::High && env.system.polish) env.system.polish->log_skip_counts();
  base::logging::info(kTarget, "cleanup-pipeline: level={} mode={} dictation_setting={} cleanup_level={}",
                      dictation::debug_name(level), dictation::debug_name(mode), settings.dictation_mode,
                      settings.cleanup_level);
  return {std::move(cleaned), std::move(text), cleanup_ms};
}

struct InsertedTake {
  PasteOutcome paste;
  bool paste_attempted = false;  // auto-paste is on and no cancel came during the take
  std::int64_t paste_ms = 0;
};

// Hands the text to the delivery: into the scratchpad note the take was spoken for, or
// into the focused application. A take cancelled during its decode is only copied.
InsertedTake insert_take(const Handoff& h, transcription::take_stage::TakeStages& stages, const std::string& text) {
  const TakeEnv& env = *h.app;
  const bool epoch_same = h.state->cancel_epoch.load(std::memory_order_acquire) == h.cancel_epoch;
  if (!epoch_same)
    base::logging::warn(kTarget, "stale dictation (cancelled during transcription) — copy only, no paste");

  // Whether the focused element takes text is judged by the delivery itself, which
  // says why and shows the copy card when it does not.
  const bool attempt = h.settings->auto_paste && epoch_same;
  InsertTarget target;
  bool auto_paste = attempt;
  if (h.scratchpad_note) {
    target = {InsertTarget::Kind::Note, std::nullopt, *h.scratchpad_note};
    auto_paste = epoch_same;
  } else {
    target = {InsertTarget::Kind::App, h.bundle_id, {}};
  }
  const auto paste_start = Clock::now();
  PasteOutcome pasted = insert(env, text, auto_paste, target, &stages);
  nlohmann::ordered_json context;
  context["appCategory"] = base::text::ascii_lower(dictation::debug_name(dictation::mode_for_app(h.app_name.value_or(""))));
  context["pasted"] = pasted.pasted;
  context["textFieldFocused"] = !pasted.not_text_field;
  emit(env, "take_context", context);
  return {std::move(pasted), attempt, ms_since(paste_start)};
}

// The take's own clocks, in milliseconds from its stop edge or of its stage.
struct TakeClocks {
  std::int64_t samples_ready_ms = 0;
  std::int64_t cleanup_ms = 0;
  std::int64_t paste_ms = 0;
  std::int64_t pipeline_ms = 0;
};

void log_latency(const TakeEnv& env, const audio::record::RecordingResult& rec, const AsrOutput& asr,
                 const TakeClocks& clocks, bool pasted) {
  base::latency::PipelineSpans spans;
  spans.backend = "native";
  spans.pipeline_ms = clocks.pipeline_ms;
  spans.press_capture_ms = rec.press_to_capture_ms;
  spans.capture_ms = static_cast<std::int64_t>(rec.capture_seconds * 1000.0);
  spans.samples_ready_ms = clocks.samples_ready_ms;
  spans.asr_load_ms = static_cast<std::int64_t>(asr.load_ms);
  spans.asr_decode_ms = static_cast<std::int64_t>(asr.decode_ms);
  spans.cleanup_ms = clocks.cleanup_ms;
  spans.paste_ms = clocks.paste_ms;
  spans.pasted = pasted;
  base::logging::info(kTarget, "{}", spans.summary_line());
  if (env.system.log_snapshot_async) env.system.log_snapshot_async(env.paths.data_root);
}

// Writes the delivered take to the history (under the failed take's key when part of
// it is kept for a retry) with the cleanup stages that ran.
TakeResult store_take(const Handoff& h, const ClipSlot& slot, const std::string& raw, CleanedTake cleaned,
                      const AsrOutput& asr, std::optional<std::string> take_key, InsertedTake inserted,
                      std::int64_t pipeline_ms) {
  storage::db::NewTranscript row;
  row.text = cleaned.text;
  row.backend = "native";
  row.pipeline_ms = pipeline_ms;
  row.source_app = h.app_name;
  row.created_at = std::chrono::system_clock::now();
  row.raw_text = raw;
  row.asr_seconds = asr.asr_seconds;
  row.speech_seconds = slot.speech_seconds;
  auto entry = storage::db::insert_transcript_for_take(*h.db, row, std::move(take_key));
  if (!entry) return std::unexpected(transcription::take_error::history_write_failed(std::move(entry.error())));
  std::string joined;
  for (const auto& s : cleaned.cleanup.stages) joined += (joined.empty() ? "" : ",") + s;
  if (auto r = storage::db::set_take_formatting(*h.db, entry->id, joined, cleaned.cleanup.polish_skip); !r)
    base::logging::warn(kTarget, "formatting trace not recorded: {}", r.error());
  entry->stages_that_ran = joined;
  entry->polish_skip_reason = cleaned.cleanup.polish_skip;
  std::optional<std::string> partial;
  if (asr.degraded) partial = asr.first_window_error.value_or("some of this take did not decode");
  return Delivered{std::move(inserted.paste), std::move(*entry), pipeline_ms, inserted.paste_attempted,
                   std::move(partial)};
}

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
  const std::int64_t samples_ready_ms = ms_since(h.stop_instant);
  const auto take_id = hold_clip(h, stages, slot, rec, samples_ready_ms);
  if (auto ended = gate_recording(*h.app, *h.state, rec)) return std::move(*ended);
  auto model = model_for_take(*h.app, *h.settings);
  if (!model) return std::unexpected(std::move(model.error()));
  auto bias = dictionary_bias(*h.db);
  if (cancel_requested(*h.state)) return Cancelled{};

  stages.emit(transcription::take_stage::TakeStage::Decoding);
  auto decoded = decode_take(h, *model, std::move(bias), take_id, std::move(rec.samples), std::move(rec.stream_voiced),
                             rec.trimmed_from);
  if (!decoded) {
    if (decoded.error() == transcription::kUserCancelled) return Cancelled{};
    return std::unexpected(transcription::take_error::transcription_failed(std::move(decoded.error())));
  }
  if (cancel_requested(*h.state)) return Cancelled{};
  AsrOutput asr = std::move(*decoded);
  auto take_key = keep_degraded_take(h, slot, asr);
  auto text = cut_repetition_loop(std::move(asr.text));
  if (!text) return std::move(text.error());
  const std::string raw = std::move(*text);
  if (h.command_selection) return run_command_mode(h, raw, *h.command_selection);

  CleanedTake cleaned = clean_take(h, stages, raw, rec.pauses, asr.language);
  if (cancel_requested(*h.state)) return Cancelled{};
  InsertedTake inserted = insert_take(h, stages, cleaned.text);
  const std::int64_t pipeline_ms = ms_since(h.stop_instant);
  log_latency(*h.app, rec, asr, {samples_ready_ms, cleaned.cleanup_ms, inserted.paste_ms, pipeline_ms},
              inserted.paste.pasted);
  // A text held back from a password field stays on the copy card only: it is not
  // written to the history, previewed or sent to the pages.
  if (inserted.paste.secure_hold) return Soft{inserted.paste.message};
  return store_take(h, slot, raw, std::move(cleaned), asr, std::move(take_key), std::move(inserted), pipeline_ms);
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
