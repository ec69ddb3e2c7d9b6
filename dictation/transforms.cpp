#include "dictation/transforms.h"

#include <fmt/format.h>

#include "base/text.h"

namespace dictation::transforms {
namespace {

TransformResult unchanged(const CatalogEntry& entry, std::string_view selection, TransformStatus status,
                          std::string reason) {
  return {std::string(selection), std::string(entry.id), std::move(reason), status};
}

}  // namespace

const std::vector<CatalogEntry>& catalog() {
  static const std::vector<CatalogEntry> entries = {
      {"polish", "Polish",
       "Fix grammar, punctuation, capitalization and run-on sentences, and remove filler words and false starts. "
       "Keep the wording, tone and meaning.",
       "Polished it", {"polish", "polish it", "polish this", "polish that", "clean it up", "clean this up"}, true},
      {"prompt_engineer", "Prompt Engineer",
       "Rewrite it as a clear, specific prompt for an AI assistant: state the goal, the context and the "
       "constraints it already contains, in plain imperative sentences. Do not answer it and do not add "
       "requirements it does not state.",
       "Turned it into a prompt",
       {"prompt engineer", "prompt engineer it", "prompt engineer this", "make it a prompt", "turn it into a prompt"},
       true},
      {"concise", "Concise",
       "Make it more concise: cut redundant words and repetition, keep every fact, name and number.",
       "Made it concise",
       {"concise", "make it concise", "make it more concise", "make it shorter", "tighten it up"}, true},
      {"formal", "Formal",
       "Rewrite it in a formal, professional register: no slang or contractions, full sentences, terminal "
       "punctuation. Keep the meaning.",
       "Made it formal", {"formal", "make it formal", "make it more formal", "make it professional"}, true},
      {"delete", "Delete", "Remove the selection.", "Deleted the selection", {}, false},
      {"bullet_list", "Bullet list", "Put each line or clause of the selection on its own bulleted line.",
       "Made it a list", {}, false},
      {"upper_case", "Uppercase", "Uppercase every letter of the selection.", "Made it uppercase", {}, false},
      {"lower_case", "Lowercase", "Lowercase every letter of the selection.", "Made it lowercase", {}, false},
      {"title_case", "Title case", "Capitalize the first letter of every word of the selection.",
       "Made it title case", {}, false},
      {"quote", "Quote", "Wrap the selection in double quotes.", "Wrapped it in quotes", {}, false},
      {"replace", "Replace", "Replace every occurrence of the spoken phrase X with the spoken phrase Y.",
       "Replaced the phrase", {}, false},
      {"punctuate", "Punctuate", "Capitalize the first word and end the selection with terminal punctuation.",
       "Added punctuation", {}, false},
      {"one_paragraph", "One paragraph", "Join the selection's lines and list items into one paragraph.",
       "Made it one paragraph", {}, false},
  };
  return entries;
}

const CatalogEntry* find(std::string_view id) {
  for (const auto& entry : catalog())
    if (entry.id == id) return &entry;
  return nullptr;
}

std::string_view command_id(const command_mode::Command& command) {
  static constexpr std::string_view kIds[] = {"delete", "bullet_list", "upper_case", "lower_case", "title_case",
                                              "quote",  "replace",     "punctuate",  "one_paragraph"};
  static_assert(std::size(kIds) == std::variant_size_v<command_mode::Command>);
  return kIds[command.index()];
}

std::string_view stored_word(TransformStatus status) {
  switch (status) {
    case TransformStatus::Succeeded: return "succeeded";
    case TransformStatus::NoChanges: return "no_changes";
    case TransformStatus::Timeout: return "timeout";
    case TransformStatus::Rejected: return "rejected";
    case TransformStatus::Error: return "error";
    case TransformStatus::NotEditable: return "not_editable";
  }
  return "error";
}

TransformStatus status_for_reason(std::string_view reason) {
  if (reason.empty()) return TransformStatus::Error;
  if (reason == "deadline" || reason == "client_deadline") return TransformStatus::Timeout;
  if (reason == "validator" || reason == "aggregate") return TransformStatus::Rejected;
  // The validators' own reasons: "v" and a version digit ("v1_empty", "v2b").
  if (reason.size() >= 2 && reason[0] == 'v' && reason[1] >= '0' && reason[1] <= '9') return TransformStatus::Rejected;
  return TransformStatus::Error;
}

std::string message(const TransformResult& result) {
  const CatalogEntry* entry = find(result.id);
  std::string label = entry ? std::string(entry->label) : result.id;
  switch (result.status) {
    case TransformStatus::Succeeded: return entry ? std::string(entry->done_text) : result.id;
    case TransformStatus::NoChanges: return fmt::format("{}: nothing to change", label);
    case TransformStatus::Timeout: return fmt::format("{} took too long \u2014 your text is unchanged", label);
    case TransformStatus::Rejected:
      return fmt::format("{}: the rewrite failed Murmel's safety check \u2014 your text is unchanged", label);
    case TransformStatus::Error:
      if (result.reason == "no_model")
        return fmt::format("{} needs a polish model \u2014 download one in Settings", label);
      return fmt::format("{} failed \u2014 your text is unchanged", label);
    case TransformStatus::NotEditable: return fmt::format("{}: couldn't edit this text", label);
  }
  return fmt::format("{} failed \u2014 your text is unchanged", label);
}

TransformRun TransformRun::of(const TransformResult& result, std::string_view selection) {
  return {result.id, result.reason, base::text::char_count(selection), base::text::char_count(result.text),
          result.status};
}

TransformResult run_command(const command_mode::Command& command, std::string_view selection) {
  std::string id(command_id(command));
  std::string out = command_mode::apply(command, selection);
  if (out == selection) return {std::string(selection), id, "no_changes", TransformStatus::NoChanges};
  return {std::move(out), id, std::nullopt, TransformStatus::Succeeded};
}

const CatalogEntry* match_spoken(std::string_view instruction) {
  std::string phrase = command_mode::strip_filler(command_mode::normalize(instruction));
  if (phrase.empty()) return nullptr;
  for (const auto& entry : catalog()) {
    if (!entry.model) continue;
    for (auto p : entry.phrases)
      if (p == phrase) return &entry;
  }
  return nullptr;
}

TransformResult run_installed(const CatalogEntry& entry, std::string_view selection,
                              platform::focus::DictationMode mode, const polish::PolishConfig& config,
                              polish::PolishService& service) {
  if (auto client = service.installed_client(config)) return run_model(entry, selection, mode, config, service, *client);
  if (base::text::is_blank(selection)) return unchanged(entry, selection, TransformStatus::NotEditable, "no_selection");
  return unchanged(entry, selection, TransformStatus::Error, "no_model");
}

TransformResult run_model(const CatalogEntry& entry, std::string_view selection,
                          platform::focus::DictationMode mode, const polish::PolishConfig& config,
                          polish::PolishService& service, polish::PolishClient& client) {
  if (!entry.model) return unchanged(entry, selection, TransformStatus::Error, "not_a_model_transform");
  if (base::text::is_blank(selection)) return unchanged(entry, selection, TransformStatus::NotEditable, "no_selection");
  if (base::text::is_blank(config.model)) return unchanged(entry, selection, TransformStatus::Error, "no_model");

  polish::PolishConfig instructed = config;
  instructed.instruction = std::string(entry.instruction);
  polish::PolishOutcome run = service.polish_stage_chunked(selection, mode, instructed, client);
  if (run.skip) return unchanged(entry, selection, status_for_reason(*run.skip), *run.skip);
  if (run.chunks.empty()) return unchanged(entry, selection, TransformStatus::Error, "not_eligible");
  for (const auto& chunk : run.chunks)
    if (chunk.skip) return unchanged(entry, selection, status_for_reason(*chunk.skip), *chunk.skip);
  if (base::text::trim(run.text) == base::text::trim(selection))
    return unchanged(entry, selection, TransformStatus::NoChanges, "no_changes");
  return {std::move(run.text), std::string(entry.id), std::nullopt, TransformStatus::Succeeded};
}

}  // namespace dictation::transforms
