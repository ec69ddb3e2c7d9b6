#pragma once
// In which language a dictation take is decoded. The user picks a primary language, up
// to three more, and whether the language may be chosen automatically among them; the
// loaded model may support only some languages and may or may not detect the spoken
// one. This module reconciles the two into a decode plan, runs the take under it, and
// offers the pages their language choices.
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "transcription/decode_passes.h"
#include "transcription/language_support.h"
#include "transcription/transcribe_progress.h"

namespace transcription {
class TranscriptionManager;
}

namespace transcription::languages {

// How many languages a user may pick, the primary included.
inline constexpr std::size_t kMaxSet = 4;

struct LanguageChoice {
  std::string code;
  std::string name;
  bool operator==(const LanguageChoice&) const = default;
};

// The supported codes with their names, in the order they are offered.
std::span<const LanguageChoice> supported_languages();

// A supported code from user text (" FR " gives "fr"); nothing for anything else.
std::optional<std::string> normalize_code(std::string_view text);
// The display name of a supported code; any other text is its own name.
std::string language_name(std::string_view code);
// "French", "French and German", "French, German and Spanish".
std::string join_names(std::span<const std::string> codes);
// Whether text cleanup may treat the language as English ("", "en", "en-GB", "en_US").
bool is_english(std::string_view code);

struct LanguagePrefs {
  std::string primary = "en";
  std::vector<std::string> set{"en"};  // primary first, no duplicates, at most kMaxSet
  bool auto_detect = true;

  // From the settings `language`, `languageSet` and `languageAuto`: codes normalised
  // (unusable ones and repeats dropped), the primary first with the first set entry
  // and then "en" as fall-backs, at most four kept.
  static LanguagePrefs from_settings(const std::string& language, const std::vector<std::string>& language_set,
                                     bool language_auto);
  bool operator==(const LanguagePrefs&) const = default;
};

enum class DecodeMode {
  Single,            // forced to one language
  AutoWithinSet,     // the model detects; any language of the set is accepted
  FallbackNoDetect,  // automatic choice wanted, but the model cannot detect
};
std::string_view decode_mode_name(DecodeMode mode);  // "single", "autoWithinSet", "fallbackNoDetect"

struct DecodePlan {
  std::vector<std::string> allowed;  // languages the decode may end in
  std::string primary;               // the effective primary
  std::optional<std::string> forced;
  std::optional<std::string> note;   // a compromise explained to the user
  DecodeMode mode = DecodeMode::Single;
  bool operator==(const DecodePlan&) const = default;
};

DecodePlan plan_decode(const LanguagePrefs& prefs, const LanguageSupport& support);

// The language a decode under `plan` is accepted in, or the language to decode again in.
struct Accepted {
  std::string language;
  bool operator==(const Accepted&) const = default;
};
struct DecodeAgain {
  std::string language;
  bool operator==(const DecodeAgain&) const = default;
};
std::variant<Accepted, DecodeAgain> resolve_detected(const DecodePlan& plan,
                                                     const std::optional<std::string>& detected);

struct SetDecode {
  transcription::DictationTake take;
  std::string language;  // the language the text is in
  std::optional<std::string> note;
  bool redecoded = false;
  DecodeMode mode = DecodeMode::Single;
};

// The configuration of a dictation take's windowed decode.
transcription::TakeDecodeConfig dictation_decode_config();

// Decodes a whole dictation take under the plan for `prefs`, decoding once more in the
// primary language when the detected one lies outside the set. A long take is cut in the
// pauses `speech` finds, or by loudness without it.
std::expected<SetDecode, std::string> decode_in_set(transcription::TranscriptionManager& manager,
                                                    const transcription::ModelRef& model, std::vector<float> samples,
                                                    const LanguagePrefs& prefs, std::optional<std::string> bias,
                                                    transcribe_progress::TakeObserver& observer,
                                                    audio::vad::ZuzezActivity* speech = nullptr,
                                                    transcription::EarlyPasses* early = nullptr);

struct LanguageOptions {
  LanguagePrefs prefs;
  std::vector<LanguageChoice> offered;
  std::optional<bool> supports_detect;  // none while the model is not known
  DecodeMode mode = DecodeMode::Single;
  std::optional<std::string> notice;
  std::size_t max_set = kMaxSet;
};

// The choices for the pages; `support` is none while the model is not downloaded.
LanguageOptions language_options(const LanguagePrefs& prefs, const std::optional<LanguageSupport>& support);

// What the `language_options` command answers: `ready` is the downloaded model selected
// in the settings, none when there is none. A ready model is loaded into the resident
// engine to ask for its languages.
std::expected<LanguageOptions, std::string> probe_language_options(transcription::TranscriptionManager& manager,
                                                                   const LanguagePrefs& prefs,
                                                                   const std::optional<transcription::ModelRef>& ready);

// {"primary", "set", "auto"}
nlohmann::ordered_json to_json(const LanguagePrefs& prefs);
// {"prefs", "offered", "supportsDetect", "mode", "notice", "maxSet"}
nlohmann::ordered_json to_json(const LanguageOptions& options);

}  // namespace transcription::languages
