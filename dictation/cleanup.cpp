#include "dictation/cleanup.h"

#include "base/text.h"
#include "dictation/formatting.h"
#include "dictation/self_correct.h"
#include "transcription/languages.h"

namespace dictation {
namespace {

bool formats(platform::focus::DictationMode mode) {
  return mode != platform::focus::DictationMode::Code && mode != platform::focus::DictationMode::Plain;
}

class Run {
 public:
  explicit Run(std::string_view raw) : text_(raw) {}

  // A blank output leaves the text as it was.
  void apply(std::string candidate) {
    if (!base::text::is_blank(candidate)) text_ = std::move(candidate);
  }
  void record(std::string stage) { out_.stages.push_back(std::move(stage)); }
  const std::string& text() const { return text_; }
  void skip_polish(std::string reason) { out_.polish_skip = std::move(reason); }

  CleanupOutcome finish(std::string_view raw) {
    out_.text = base::text::is_blank(text_) && !base::text::is_blank(raw) ? std::string(raw) : std::move(text_);
    return std::move(out_);
  }

 private:
  std::string text_;
  CleanupOutcome out_;
};

void polish_step(Run& run, const PolishContext* polish, bool headless, bool english) {
  if (!english) return run.skip_polish("non_english_take");
  if (headless) return run.skip_polish("headless");
  if (!polish || !polish->service) return run.skip_polish("no_model");
  if (polish->stages) polish->stages->emit(transcription::take_stage::TakeStage::Polishing);
  auto rewritten = polish->service->polish_llm_result(run.text(), polish->mode, polish->config);
  if (!rewritten) return run.skip_polish(rewritten.error().empty() ? "unknown" : rewritten.error());
  if (base::text::is_blank(*rewritten)) return run.skip_polish("v1_empty");
  run.apply(std::move(*rewritten));
  run.record("polish");
}

}  // namespace

const FormattingRules& standard_rules() {
  static const FormattingRules rules = {
      .format_dictation = [](std::string_view t) { return format_dictation(t); },
      .apply_spoken_marks = [](std::string_view t,
                               platform::focus::DictationMode m) { return apply_spoken_marks(t, m); },
      .format_email_shape = [](std::string_view t) { return format_email_shape(t); },
      .structure_text = [](std::string_view t, const Pauses& p,
                           structure::StructureFormat f) { return structure::structure_text(t, p, f); },
      .insert_paragraphs = [](std::string_view t, const Pauses& p,
                              platform::focus::DictationMode m) { return insert_paragraphs(t, p, m); },
      .strip_trailing_period = [](std::string_view t, platform::focus::DictationMode m,
                                  storage::polish_style::Style s) { return strip_trailing_period(t, m, s); },
  };
  return rules;
}

CleanupOutcome run_cleanup_with(const FormattingRules& rules, const CleanupInput& in, DictionaryLookup* database,
                                const PolishContext* polish, bool headless) {
  if (in.level == CleanupLevel::None) return {std::string(in.raw), {}, std::nullopt};
  static const Pauses kNoPauses;
  const Pauses& pauses = in.pauses ? *in.pauses : kNoPauses;
  const bool english = transcription::languages::is_english(in.language);
  Run run(in.raw);

  run.record("dictionary");
  if (!headless && database) {
    // A failed lookup keeps the text; the take goes on without the dictionary.
    if (auto spelled = database->apply_dictionary(run.text())) run.apply(std::move(*spelled));
  }
  if (english) {
    run.record("backtrack");
    run.apply(clean_backtrack(run.text()));
  }

  if (in.level >= CleanupLevel::Medium) {
    run.record("rules");
    if (english && formats(in.mode)) run.apply(rules.format_dictation(run.text()));
    if (english) run.apply(rules.apply_spoken_marks(run.text(), in.mode));
    if (english && in.mode == platform::focus::DictationMode::Email)
      run.apply(rules.format_email_shape(run.text()));

    std::string candidate = english ? rules.structure_text(run.text(), pauses, in.format) : run.text();
    bool structured = candidate != run.text() && !base::text::is_blank(candidate);
    if (structured) {
      run.apply(std::move(candidate));
      run.record("structure");
    } else {
      run.apply(rules.insert_paragraphs(run.text(), pauses, in.mode));
    }
    if (formats(in.mode)) run.apply(rules.strip_trailing_period(run.text(), in.mode, in.style));
  }

  if (in.level == CleanupLevel::High) polish_step(run, polish, headless, english);
  return run.finish(in.raw);
}

CleanupOutcome run_cleanup_for_language(std::string_view raw, CleanupLevel level,
                                        platform::focus::DictationMode mode, structure::StructureFormat format,
                                        storage::polish_style::Style style, const Pauses& pauses,
                                        std::string_view language, DictionaryLookup* database,
                                        const PolishContext& polish) {
  CleanupInput in{raw, level, mode, format, style, &pauses, language};
  return run_cleanup_with(standard_rules(), in, database, &polish, false);
}

CleanupOutcome run_cleanup_structured_traced(std::string_view raw, CleanupLevel level,
                                             platform::focus::DictationMode mode, structure::StructureFormat format,
                                             storage::polish_style::Style style, const Pauses& pauses) {
  CleanupInput in{raw, level, mode, format, style, &pauses, "en"};
  return run_cleanup_with(standard_rules(), in, nullptr, nullptr, true);
}

bool structure_enabled_for(bool structure_setting, std::string_view dictation_mode_setting) {
  return structure_setting && base::text::trim(dictation_mode_setting) != "plain";
}

structure::StructureFormat structure_format_for_take(bool enabled, const std::map<std::string, std::string>& overrides,
                                                     std::string_view app, platform::focus::DictationMode mode) {
  if (!enabled || mode == platform::focus::DictationMode::Code) return structure::StructureFormat::Off;
  std::string_view id = base::text::trim(app);
  for (const auto& [key, word] : overrides)
    if (base::text::ascii_iequals(key, id)) return structure::structure_format_for(app, word);
  return structure::structure_format_for(app, "auto");
}

}  // namespace dictation
