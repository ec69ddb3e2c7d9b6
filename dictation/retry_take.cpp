#include "dictation/retry_take.h"

#include <algorithm>

#include <fmt/format.h>

#include "audio/vad.h"
#include "audio/wav.h"
#include "base/logging.h"
#include "dictation/app_status.h"
#include "base/text.h"
#include "dictation/cleanup.h"
#include "dictation/kept_takes.h"
#include "dictation/modes.h"
#include "dictation/polish_config.h"
#include "dictation/repetition_gate.h"
#include "dictation/retry_gate.h"
#include "dictation/store_dictionary.h"
#include "dictation/take_edges.h"
#include "dictation/take_state.h"
#include "storage/dictionary.h"
#include "support/erase.h"
#include "transcription/asr_engine.h"
#include "transcription/transcription.h"

namespace dictation::take {
namespace {
constexpr std::string_view kTarget = "murmel::dictation::retry";
constexpr std::int64_t kBiasTerms = 64;

using Answer = std::expected<storage::db::TranscriptEntry, std::string>;

std::size_t words(std::string_view s) {
  return base::text::words(s).size();
}

// Everything one retry or keep works with.
struct Retry {
  const TakeEnv& env;
  dictation::TakeState& state;
  storage::db::Database& db;
  base::AppSettings settings;
  std::string id;

  // Records the reason on the row (an earlier attempt text stays) and answers it.
  std::unexpected<std::string> fail(std::string message, std::optional<std::string> attempt = std::nullopt) {
    if (auto r = storage::db::note_failed_retry(db, id, message, attempt); !r)
      base::logging::warn(kTarget, "failed-take row not updated: {}", r.error());
    return std::unexpected(std::move(message));
  }

  dictation::CleanupOutcome clean(const storage::db::FailedDictation& row, std::string_view text,
                                  std::string_view language) {
    const std::string app = row.source_app.value_or("");
    const auto mode = dictation::resolve_mode(settings.dictation_mode, app);
    const auto config = polish_config::for_take(db, settings, {mode, row.source_app, std::string(language)});
    const bool structure_on = dictation::structure_enabled_for(settings.structure_enabled, settings.dictation_mode);
    const auto format = dictation::structure_format_for_take(structure_on, settings.structure_app_overrides, app, mode);
    dictation::StoreDictionary dictionary(state.db);
    const dictation::PolishContext polish{nullptr, mode, config, env.system.polish.get()};
    return dictation::run_cleanup_for_language(text, dictation::cleanup_level_from_setting(settings.cleanup_level), mode,
                                               format, config.style, {}, language, &dictionary, polish);
  }

  // The entry is on the clipboard and announced.
  Answer succeed(storage::db::TranscriptEntry entry) {
    PasteOutcome out = env.delivery.insert_take
                           ? env.delivery.insert_take(entry.text, false, InsertTarget{}, nullptr)
                           : PasteOutcome{"Text delivery is not available", false, false, false};
    base::logging::info(kTarget, "MV52 recovery: retry succeeded words={} ({})", entry.word_count, out.message);
    emit(env, "transcript", storage::db::to_json(entry));
    return entry;
  }

  Answer convert(const storage::db::FailedDictation& row, std::string_view raw, const AsrOutput& asr) {
    auto cleaned = clean(row, raw, asr.language);
    auto entry = convert_and_drop_clip(db, row, env.paths.recovery, cleaned, asr, raw);
    if (!entry) return fail(std::move(entry.error()));
    return succeed(std::move(*entry));
  }

  Answer keep_partial(const storage::db::FailedDictation& row) {
    auto text = saved_words(row);
    if (!text) return fail(std::string(kNothingSaved));
    if (retry_gate(*text).rejected) return fail(std::string(kGateRejected));
    const std::string kept(base::text::trim(*text));
    if (kept.empty()) return fail(std::string(kNothingLeft));
    return convert(row, kept, recovered_only_output());
  }

  Answer retry(const storage::db::FailedDictation& row);
};

// The row's clip, when it lies in the recovery folder and is there.
std::optional<std::filesystem::path> usable_clip(const std::filesystem::path& recovery, const std::string& named) {
  auto path = support::erase::Confinement({{}, recovery, {}}).confine(named);
  if (!path) return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::status(*path, ec)) || ec) return std::nullopt;
  return path;
}

Answer Retry::retry(const storage::db::FailedDictation& row) {
  const auto clip = usable_clip(env.paths.recovery, row.wav_path);
  const auto model = env.system.native_model_ready ? env.system.native_model_ready(settings.native_model) : std::nullopt;
  const auto saved = saved_words(row);
  if (!clip) {
    if (saved) return fail(std::string(kAudioGoneWordsSafe), saved);
    (void)storage::db::delete_failed_dictation(db, id);
    return std::unexpected(std::string(kAudioGone));
  }
  if (!model) return fail(std::string(kNoModel), saved);
  auto samples = audio::record::read_wav_16k_mono(*clip);
  if (!samples) return fail(std::move(samples.error()));

  std::optional<std::string> bias;
  if (auto terms = storage::db::bias_terms(db, kBiasTerms); terms) {
    bias = transcription::asr_engine::build_bias_prompt(*terms);
  } else {
    base::logging::warn(kTarget, "dictionary bias unavailable ({}) — retry decoding unbiased", terms.error());
  }

  // Where the interrupted decode stopped, and the words it had saved up to there.
  std::optional<std::string> prefix;
  bool repetition = false;
  std::size_t from = 0;
  bool decode = true;
  if (row.take_id) {
    if (row.partial_text) {
      auto gated = gated_words(*row.partial_text);
      if (!gated.empty()) {
        repetition = words(gated) < words(*row.partial_text);
        prefix = std::move(gated);
      }
    }
    if (prefix) {
      auto resume = storage::db::take_resume_sample(db, *row.take_id);
      if (!resume) {
        base::logging::warn(kTarget, "recovered take's resume point unreadable ({}) — decoding it whole",
                            resume.error());
      } else if (*resume <= 0) {
        base::logging::warn(kTarget, "recovered take has words but no resume point — decoding it whole");
      } else if (static_cast<std::uint64_t>(*resume) >= samples->size()) {
        decode = false;
      } else {
        from = static_cast<std::size_t>(*resume);
      }
      if (decode && from == 0) {
        prefix.reset();
        repetition = false;
      }
    }
  }

  AsrOutput asr = recovered_only_output();
  if (decode && from < samples->size()) {
    const auto prefs = transcription::languages::LanguagePrefs::from_settings(settings.language, settings.language_set,
                                                                              settings.language_auto);
    std::vector<float> tail(samples->begin() + static_cast<std::ptrdiff_t>(from), samples->end());
    // A retry persists nothing under the row's take id: what the interrupted decode
    // saved stays the resume point until a retry succeeds.
    transcription::transcribe_progress::NoObserver quiet;
    const auto speech = state.warm_vad.get();
    auto decoded = transcribe_native(*state.transcription, *model, std::move(tail), prefs, bias, quiet, speech.get());
    if (!decoded) {
      if (!(prefix && decoded.error() == "Empty transcript")) {
        base::logging::warn(kTarget, "retry kept the clip and the row: {}", decoded.error());
        return fail(std::move(decoded.error()), saved);
      }
    } else {
      asr = std::move(*decoded);
    }
  }

  std::string tail = asr.text;
  if (auto v = retry_gate(tail); v.rejected) {
    tail.clear();
    repetition = true;
  } else if (v.changed) {
    repetition = true;
  }
  std::string final_text;
  if (prefix) {
    const auto trimmed = base::text::trim(tail);
    final_text = trimmed.empty() ? *prefix : *prefix + " " + std::string(trimmed);
  } else {
    final_text = tail;
  }
  if (auto v = retry_gate(final_text); v.rejected) {
    final_text.clear();
    repetition = true;
  } else if (v.changed) {
    repetition = true;
  }

  if (auto worse = judge_attempt(final_text, repetition, asr.failed_windows, asr.windows, saved, row.attempt_text)) {
    base::logging::warn(kTarget, "retry kept the clip and the row: {}", worse->message);
    return fail(std::move(worse->message), std::move(worse->attempt_text));
  }
  const std::string raw(base::text::trim(final_text));
  if (raw.empty()) return fail(std::string(kNothingLeft));
  return convert(row, final_text, asr);
}

}  // namespace

std::optional<WorseAttempt> judge_attempt(std::string_view final_text, bool repetition, std::uint64_t failed_windows,
                                         std::uint64_t windows, const std::optional<std::string>& saved,
                                         const std::optional<std::string>& previous_attempt) {
  const std::size_t n_new = words(final_text);
  const std::size_t n_saved = saved ? words(*saved) : 0;
  if (failed_windows == 0 && !repetition && n_new >= n_saved) return std::nullopt;
  WorseAttempt out;
  bool fewer = false;
  if (repetition) {
    out.message =
        "Part of this take repeated itself and could not be transcribed. Nothing was deleted — keep what was "
        "transcribed, or discard the take.";
  } else if (failed_windows > 0) {
    out.message = fmt::format(
        "Part of this take didn't transcribe ({} of {} sections failed). The audio is kept — try again, or keep what "
        "was transcribed.",
        failed_windows, std::max(failed_windows, windows));
  } else {
    fewer = true;
    out.message = fmt::format(
        "This try got fewer words than before ({} vs {}). Nothing was deleted — keep what was transcribed, or "
        "discard the take.",
        n_new, n_saved);
  }
  // The new words are kept only where they cannot hide better saved ones.
  const std::string trimmed(base::text::trim(final_text));
  const bool previous_degenerate = previous_attempt && dictation::degenerate_cutoff(*previous_attempt).degenerate;
  const bool take_new = !trimmed.empty() && (!saved || base::text::trim(*saved).empty() ||
                                             (fewer && previous_degenerate) || extends(final_text, *saved));
  out.attempt_text = take_new ? std::optional<std::string>(trimmed) : saved;
  return out;
}

RecoveryClaims::Claim::~Claim() {
  if (!owner_) return;
  std::lock_guard lock(owner_->mu_);
  std::erase(owner_->ids_, id_);
}

std::optional<RecoveryClaims::Claim> RecoveryClaims::claim(std::string_view id) {
  std::lock_guard lock(mu_);
  if (std::find(ids_.begin(), ids_.end(), id) != ids_.end()) return std::nullopt;
  ids_.emplace_back(id);
  return std::optional<Claim>(std::in_place, *this, std::string(id));
}

RecoveryClaims& recovery_claims() {
  static RecoveryClaims claims;
  return claims;
}

AsrOutput recovered_only_output() {
  AsrOutput out;
  out.backend = "recovered";
  out.language = "en";
  out.windows = 0;
  return out;
}

std::expected<storage::db::TranscriptEntry, std::string> convert_and_drop_clip(
    storage::db::Database& db, const storage::db::FailedDictation& row, const std::filesystem::path& recovery,
    const dictation::CleanupOutcome& cleaned, const AsrOutput& asr, std::string_view raw_text) {
  auto entry = storage::db::convert_failed_dictation(db, row.id, cleaned.text, asr.backend, std::string(raw_text),
                                                     asr.asr_seconds);
  if (!entry) return entry;
  if (row.take_id) (void)storage::db::clear_take_chunks(db, *row.take_id);
  remove_row_clip(recovery, row.wav_path);
  std::string stages;
  for (const auto& s : cleaned.stages) stages += (stages.empty() ? "" : ",") + s;
  if (auto r = storage::db::set_take_formatting(db, entry->id, stages, cleaned.polish_skip); !r)
    base::logging::warn(kTarget, "formatting trace not recorded: {}", r.error());
  return entry;
}

std::expected<storage::db::TranscriptEntry, std::string> retry_failed_dictation(
    const AppHandle& app, const std::shared_ptr<dictation::TakeState>& state, std::string_view id, bool keep_partial,
    bool confirm) {
  if (keep_partial && !confirm) return std::unexpected(std::string(kConfirmKeep));
  auto claim = recovery_claims().claim(id);
  if (!claim) return std::unexpected(std::string(kStillWorking));
  Retry r{*app, *state, *state->db, state->settings.get(), std::string(id)};
  auto row = storage::db::get_failed_dictation(r.db, id);
  if (!row) return r.fail(std::move(row.error()));
  if (!*row) return r.fail(std::string(storage::db::kRecoveryGone));
  if (keep_partial) return r.keep_partial(**row);
  // A cancel of an earlier take leaves the engine's user-cancel mark up until the next
  // take starts; it must not stop this decode, which the user asked for after it.
  if (state->transcription && !state->is_recording.get() && !state->busy.get())
    state->transcription->clear_user_cancel();
  return r.retry(**row);
}

}  // namespace dictation::take
