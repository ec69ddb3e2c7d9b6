#pragma once
// The records and small shared routines of meeting-notes generation: the seam to the
// language model, the seam that names a line's speaker, the failure kinds, the results,
// the per-run tally of rejected model output, and the word clamp for summaries.
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "polish/polish_protocol.h"
#include "storage/meeting_types.h"

namespace meeting_notes::summarize {

inline constexpr std::string_view kTarget = "murmel::notes::summarize";

enum class SummaryError { no_segments, unavailable, protocol, empty, cancelled };

// "no_segments", "unavailable", "protocol", "empty", "cancelled".
std::string_view error_name(SummaryError error);
// The kind a token counter's failure text names; any other text is a protocol failure.
// Token counters of a notes run report their failure as the kind's name.
SummaryError error_from_text(std::string_view text);

// What one pass gives back: the output text and whether the model cut the pass input to
// fit its context.
struct PassOutput {
  std::string text;
  bool truncated = false;
};

// The language model as the notes run sees it. `count_tokens` (from the base) reports a
// failure as the failure kind's name (see `error_name`).
class SummaryClient : public polish::polish_protocol::TokenCounter {
 public:
  virtual std::expected<PassOutput, SummaryError> generate(const polish::polish_protocol::PolishRequest& request) = 0;
  virtual std::string model_id() const = 0;
  virtual bool cancelled() const = 0;
  virtual std::optional<std::uint64_t> model_load_ms() const = 0;
};

// Names the speaker of a transcript segment's line, if any.
class SpeakerSource {
 public:
  virtual ~SpeakerSource() = default;
  virtual std::optional<std::string> speaker_for(const storage::meetings::MeetingSegment& segment) const = 0;
};

// One item of the notes with the transcript line it cites.
struct SummaryItem {
  std::string text;
  std::string segment;
  std::optional<std::string> speaker;
  double start_seconds = 0;
  bool operator==(const SummaryItem&) const = default;
};

struct MeetingSummary {
  std::string markdown;
  std::string summary;
  std::vector<SummaryItem> action_items;
  std::vector<SummaryItem> decisions;
  std::vector<SummaryItem> open_questions;
  std::string model_id;
  std::uint64_t chunks = 0;
  std::uint64_t chunks_cut = 0;
  std::uint64_t dropped = 0;
  bool truncated = false;
};

// Ids of the requests of a notes sidecar (count_tokens and summarize); the first is 1.
inline std::atomic<std::uint64_t> NEXT_ID{1};
std::uint64_t next_id();

// Rejections of model output by reason, ordered by reason text.
using Tally = std::map<std::string, std::uint64_t, std::less<>>;

// Installs an empty tally on the calling thread and gives back the one it replaces.
std::optional<Tally> install_tally();
// Takes the calling thread's tally out (empty when none) and puts `previous` back.
Tally take_tally(std::optional<Tally> previous);
// Adds one to `reason` in the calling thread's tally when one is installed, and logs it
// at debug level either way.
void record_rejection(std::string_view reason);

// The text limited to `limit` words (Unicode white space separates them), joined by
// single spaces; a longer text ends at its last sentence end within the limit, or with
// "…" when there is none.
std::string clamp_words(std::string_view text, std::size_t limit);

}  // namespace meeting_notes::summarize
