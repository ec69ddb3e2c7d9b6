#pragma once
// The records every cleanup stage shares: how deep the cleanup goes, what kind of
// place the take lands in, the polish style, the pauses of a take and the result of
// the pipeline with its trace.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ax_context.h"
#include "storage/polish_style.h"

namespace dictation {

// In order of comparison: a higher level runs every stage of the lower ones.
enum class CleanupLevel { None, Light, Medium, High };

// "none", "medium" and "high" (trimmed, any case) give their level; everything else,
// "light" included, gives Light.
CleanupLevel cleanup_level_from_setting(std::string_view text);
// "None", "Light", "Medium", "High".
std::string_view debug_name(CleanupLevel level);

// DictationMode is in platform/ax_context.h: "Email", "Document", "Notes", "Code", "Chat",
// "Plain", "List".
std::string_view debug_name(platform::focus::DictationMode mode);

// Style is in storage/polish_style.h. Trimmed, lower-cased, "_" read as a space: "very
// casual", "casual", "formal"; everything else gives Default.
storage::polish_style::Style style_from_setting(std::string_view text);

// One silence inside a take: its length in seconds and the share (0 to 1) of the
// take's voiced time that lies before it.
using Pause = std::pair<double, double>;
using Pauses = std::vector<Pause>;

struct CleanupOutcome {
  std::string text;
  // The stages that ran, in order, each at most once: "dictionary", "backtrack",
  // "rules", "structure", "polish".
  std::vector<std::string> stages;
  // Why polish produced nothing; absent when it succeeded or did not apply.
  std::optional<std::string> polish_skip;

  bool operator==(const CleanupOutcome&) const = default;
};

}  // namespace dictation
