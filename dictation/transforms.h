#pragma once
// Every edit command mode can make to a selection, as one catalog: the deterministic
// commands and the rewrites by the local polish model. Running a transform never loses
// the selection: every result that is not a success carries it unchanged, with a
// status and a short reason word.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dictation/cleanup_types.h"
#include "dictation/command_mode.h"
#include "polish/polish_seam.h"

namespace dictation::transforms {

struct CatalogEntry {
  std::string_view id;
  std::string_view label;
  std::string_view instruction;
  std::string_view done_text;
  std::vector<std::string_view> phrases;  // spoken names of a model rewrite
  bool model = false;                     // a rewrite by the polish model
};

// In catalog order.
const std::vector<CatalogEntry>& catalog();
const CatalogEntry* find(std::string_view id);
// The catalog id of a deterministic command ("delete", "bullet_list", …).
std::string_view command_id(const command_mode::Command& command);

enum class TransformStatus { Succeeded, NoChanges, Timeout, Rejected, Error, NotEditable };
// "succeeded", "no_changes", "timeout", "rejected", "error", "not_editable".
std::string_view stored_word(TransformStatus status);

struct TransformResult {
  std::string text;  // the new text on success, otherwise the selection unchanged
  std::string id;
  std::optional<std::string> reason;
  TransformStatus status = TransformStatus::Error;

  bool operator==(const TransformResult&) const = default;
};

// The toast after a transform.
std::string message(const TransformResult& result);

// One row of the store's record of transform runs.
struct TransformRun {
  std::string transform_id;
  std::optional<std::string> reason;
  std::size_t input_chars = 0;
  std::size_t output_chars = 0;
  TransformStatus status = TransformStatus::Error;

  static TransformRun of(const TransformResult& result, std::string_view selection);
  bool operator==(const TransformRun&) const = default;
};

TransformResult run_command(const command_mode::Command& command, std::string_view selection);

// The model rewrite an instruction names ("polish this please"), or none.
const CatalogEntry* match_spoken(std::string_view instruction);

// A model rewrite with the installed polish model; Error "no_model" without one.
TransformResult run_installed(const CatalogEntry& entry, std::string_view selection,
                              platform::focus::DictationMode mode, const polish::PolishConfig& config,
                              polish::PolishService& service);

// A model rewrite through `client`, classified by what the polish run reports.
TransformResult run_model(const CatalogEntry& entry, std::string_view selection,
                          platform::focus::DictationMode mode, const polish::PolishConfig& config,
                          polish::PolishService& service, polish::PolishClient& client);

// Timeout for deadlines, Rejected for failed validations, Error otherwise.
TransformStatus status_for_reason(std::string_view reason);

}  // namespace dictation::transforms
