#include "transcription/languages.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/json_fields.h"
#include "base/logging.h"
#include "base/text.h"
#include "transcription/transcription.h"

namespace transcription::languages {
namespace {

constexpr std::string_view kTarget = "murmel::transcription::languages";

const std::array<LanguageChoice, 16>& table() {
  static const std::array<LanguageChoice, 16> t{{
      {"en", "English"}, {"es", "Spanish"}, {"fr", "French"}, {"ht", "Haitian Creole"},
      {"pt", "Portuguese"}, {"de", "German"}, {"it", "Italian"}, {"nl", "Dutch"},
      {"pl", "Polish"}, {"uk", "Ukrainian"}, {"ru", "Russian"}, {"ar", "Arabic"},
      {"hi", "Hindi"}, {"zh", "Chinese"}, {"ja", "Japanese"}, {"ko", "Korean"},
  }};
  return t;
}

bool contains(const std::vector<std::string>& list, std::string_view code) {
  return std::ranges::find(list, code) != list.end();
}

std::string quoted_list(const std::vector<std::string>& codes) {
  std::string out = "[";
  for (std::size_t i = 0; i < codes.size(); ++i) out += fmt::format("{}\"{}\"", i ? ", " : "", codes[i]);
  return out + "]";
}

std::string shown(const std::optional<std::string>& value) {
  return value ? fmt::format("\"{}\"", *value) : std::string("nothing");
}

}  // namespace

std::span<const LanguageChoice> supported_languages() { return table(); }

std::optional<std::string> normalize_code(std::string_view text) {
  const std::string code = base::text::ascii_lower(base::text::trim_ascii(text));
  if (code.size() != 2) return std::nullopt;
  for (const auto& choice : table())
    if (choice.code == code) return code;
  return std::nullopt;
}

std::string language_name(std::string_view code) {
  for (const auto& choice : table())
    if (choice.code == code) return choice.name;
  return std::string(code);
}

std::string join_names(std::span<const std::string> codes) {
  if (codes.empty()) return "";
  if (codes.size() == 1) return language_name(codes.front());
  std::string head;
  for (std::size_t i = 0; i + 1 < codes.size(); ++i) head += (i ? ", " : "") + language_name(codes[i]);
  return fmt::format("{} and {}", head, language_name(codes.back()));
}

bool is_english(std::string_view code) {
  const std::string c = base::text::ascii_lower(base::text::trim_ascii(code));
  if (c.empty() || c == "en") return true;
  return c.size() > 2 && (c.starts_with("en-") || c.starts_with("en_"));
}

LanguagePrefs LanguagePrefs::from_settings(const std::string& language, const std::vector<std::string>& language_set,
                                           bool language_auto) {
  std::vector<std::string> set;
  for (const auto& raw : language_set)
    if (auto code = normalize_code(raw); code && !contains(set, *code)) set.push_back(std::move(*code));
  std::string primary = normalize_code(language).value_or(set.empty() ? std::string("en") : set.front());
  std::erase(set, primary);
  set.insert(set.begin(), primary);
  if (set.size() > kMaxSet) set.resize(kMaxSet);
  return {std::move(primary), std::move(set), language_auto};
}

std::string_view decode_mode_name(DecodeMode mode) {
  switch (mode) {
    case DecodeMode::Single: return "single";
    case DecodeMode::AutoWithinSet: return "autoWithinSet";
    case DecodeMode::FallbackNoDetect: return "fallbackNoDetect";
  }
  return "single";
}

DecodePlan plan_decode(const LanguagePrefs& prefs, const LanguageSupport& support) {
  const bool lists = !support.languages.empty();
  std::vector<std::string> supported, unsupported;
  for (const auto& code : prefs.set)
    (!lists || contains(support.languages, code) ? supported : unsupported).push_back(code);

  std::string primary;
  if (!lists || contains(support.languages, prefs.primary))
    primary = prefs.primary;
  else if (!supported.empty())
    primary = supported.front();
  else
    primary = support.languages.front();

  std::optional<std::string> note;
  if (!unsupported.empty())
    note = fmt::format("This speech model can't transcribe {}, so Murmel is using {}.", join_names(unsupported),
                       language_name(primary));

  if (prefs.auto_detect && supported.size() > 1) {
    if (support.detects) return {std::move(supported), std::move(primary), std::nullopt, std::move(note),
                                 DecodeMode::AutoWithinSet};
    note = fmt::format(
        "This speech model can't detect languages, so Murmel uses {} only — not {}. Pick a multilingual (Whisper) "
        "model in Settings to switch automatically.",
        language_name(primary), join_names(supported));
    return {{primary}, primary, primary, std::move(note), DecodeMode::FallbackNoDetect};
  }
  return {{primary}, primary, primary, std::move(note), DecodeMode::Single};
}

std::variant<Accepted, DecodeAgain> resolve_detected(const DecodePlan& plan,
                                                     const std::optional<std::string>& detected) {
  if (plan.mode != DecodeMode::AutoWithinSet) return Accepted{plan.forced.value_or(plan.primary)};
  if (detected) {
    const std::string code = base::text::ascii_lower(base::text::trim_ascii(*detected));
    if (!code.empty() && contains(plan.allowed, code)) return Accepted{code};
  }
  return DecodeAgain{plan.primary};
}

transcription::TakeDecodeConfig dictation_decode_config() {
  transcription::TakeDecodeConfig config;
  // One pass over a whole take reads better than windows, but the pass has one time-out
  // (120 s) and full attention costs grow with the square of the length. On two CPU cores
  // the default model took 43 s for 180 s of audio, 69 s for 300 s and 285 s for 591 s
  // (bench/parakeet_bench, ParakeetSinglePass and ParakeetLongest): three minutes leaves
  // room for a busy machine; longer takes go through windows with a time-out each. A
  // model that states a shorter limit of its own gets shorter passes (take_windows.h).
  config.single_pass_max_seconds = 180.0;
  // A window ends in the first pause after 12 s of content (on the clock at 30 s when
  // none comes by 35 s): the cut is known as soon as the speaker goes on, so a take's
  // windows are decoded while it is spoken and only the last, short one waits for the
  // key to come up. The LibriVox files of tests/long_take_e2e_test (45 s, 60 s, two and
  // three minutes) lost 1, 3, 5 and 9 words with the first pause after 12 s, against 3,
  // 4, 9 and 12 with the pause nearest 30 s; the first pause after 16 to 20 s lost more
  // (5, 5, 13, 17 at 16 s): what a seam costs depends on the pause it falls in more than
  // on how many seams there are.
  config.chunking.target_seconds = 30.0;
  config.chunking.min_seconds = 12.0;
  config.chunking.max_seconds = 35.0;
  config.chunking.overlap_seconds = 2.0;
  config.rtf = 0.2;
  config.sample_rate = 16000;
  return config;
}

std::expected<SetDecode, std::string> decode_in_set(transcription::TranscriptionManager& manager,
                                                    const transcription::ModelRef& model, std::vector<float> samples,
                                                    const LanguagePrefs& prefs, std::optional<std::string> bias,
                                                    transcribe_progress::TakeObserver& observer,
                                                    audio::vad::ZuzezActivity* speech,
                                                    transcription::EarlyPasses* early) {
  auto support = manager.language_support_on(model.id, model.path);
  if (!support) return std::unexpected(std::move(support.error()));
  const DecodePlan plan = plan_decode(prefs, support->value_or(LanguageSupport{}));
  if (plan.note) base::logging::info(kTarget, "dictation language: {}", *plan.note);

  auto config = dictation_decode_config();
  transcription::LoudnessActivity loudness(config.sample_rate);
  config.speech = speech != nullptr ? speech : &loudness;
  config.early = early;
  const bool auto_mode = plan.mode == DecodeMode::AutoWithinSet;
  std::vector<float> second_pass_samples;
  if (auto_mode) second_pass_samples = samples;

  auto take = manager.transcribe_take_inner(model, std::move(samples), plan.forced, bias, config, observer);
  if (!take) return std::unexpected(std::move(take.error()));
  if (!auto_mode) return SetDecode{std::move(*take), plan.forced.value_or(plan.primary), plan.note, false, plan.mode};

  auto detected = manager.last_detected_language_on(model.id, model.path);
  if (!detected) return std::unexpected(std::move(detected.error()));
  const auto verdict = resolve_detected(plan, *detected);
  if (const auto* accepted = std::get_if<Accepted>(&verdict))
    return SetDecode{std::move(*take), accepted->language, plan.note, false, plan.mode};

  const std::string& again = std::get<DecodeAgain>(verdict).language;
  base::logging::info(kTarget, "dictation language: detected {} is outside {} — decoding again as {}", shown(*detected),
                      quoted_list(plan.allowed), again);
  auto second = manager.transcribe_take_inner(model, std::move(second_pass_samples), again, bias, config, observer);
  if (!second) return std::unexpected(std::move(second.error()));
  return SetDecode{std::move(*second), again, plan.note, true, plan.mode};
}

LanguageOptions language_options(const LanguagePrefs& prefs, const std::optional<LanguageSupport>& support) {
  LanguageOptions o;
  o.prefs = prefs;
  for (const auto& choice : table())
    if (!support || support->languages.empty() || contains(support->languages, choice.code))
      o.offered.push_back(choice);
  const DecodePlan plan = plan_decode(prefs, support.value_or(LanguageSupport{}));
  if (support) {
    o.supports_detect = support->detects;
    o.notice = plan.note;
  } else if (prefs.auto_detect && prefs.set.size() > 1) {
    o.notice = "Murmel checks whether your speech model can detect languages once it is downloaded.";
  }
  o.mode = plan.mode;
  o.max_set = kMaxSet;
  return o;
}

std::expected<LanguageOptions, std::string> probe_language_options(transcription::TranscriptionManager& manager,
                                                                   const LanguagePrefs& prefs,
                                                                   const std::optional<transcription::ModelRef>& ready) {
  if (!ready) return language_options(prefs, std::nullopt);
  if (auto loaded = manager.load(ready->id, ready->path); !loaded) return std::unexpected(std::move(loaded.error()));
  auto support = manager.language_support_on(ready->id, ready->path);
  if (!support) return std::unexpected(std::move(support.error()));
  return language_options(prefs, support->value_or(LanguageSupport{}));
}

nlohmann::ordered_json to_json(const LanguagePrefs& prefs) {
  nlohmann::ordered_json j;
  MURMEL_JSON_FIELDS(j, prefs, primary, set);
  j["auto"] = prefs.auto_detect;
  return j;
}

nlohmann::ordered_json to_json(const LanguageOptions& options) {
  nlohmann::ordered_json offered = nlohmann::ordered_json::array();
  for (const auto& choice : options.offered) offered.push_back({{"code", choice.code}, {"name", choice.name}});
  nlohmann::ordered_json j;
  j["prefs"] = to_json(options.prefs);
  j["offered"] = std::move(offered);
  MURMEL_JSON_FIELDS(j, options, supports_detect);
  j["mode"] = decode_mode_name(options.mode);
  MURMEL_JSON_FIELDS(j, options, notice, max_set);
  return j;
}

}  // namespace transcription::languages
