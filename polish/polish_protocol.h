#pragma once
// The lines the application and the `murmel-polish` sidecar exchange: newline-delimited
// JSON, one ready line from the sidecar first, then one request line and one response
// line carrying the same id at a time. Also the budget helpers that decide how much
// text and style context a request may carry. Nothing here blocks or spawns.
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace polish::polish_protocol {

// The first id of the local model provider's own counter, so its requests never share
// an id with the polish client's on the same sidecar.
inline constexpr std::uint64_t kProviderFirstId = std::uint64_t{1} << 40;
// The derive_preference output budget.
inline constexpr std::uint32_t kDerivePreferenceMaxOut = 96;
// The deadline of a notes token count.
inline constexpr std::uint64_t kCountTokensDeadlineMs = 5000;

struct PolishRequest {
  std::uint64_t id = 0;
  std::string kind;   // "polish", "summarize", "count_tokens" or "derive_preference"
  std::string mode;   // the kind's sub-mode; empty for count_tokens and derive_preference
  std::string style = "default";
  std::uint32_t max_out = 0;
  std::uint64_t deadline_ms = 0;
  std::string text;
  std::optional<std::string> topic;  // written as null when absent
  std::optional<std::string> grammar;
  std::vector<std::string> preferences;
  std::vector<std::string> samples;
  std::optional<std::string> rules;
  std::optional<std::string> instruction;

  static PolishRequest polish(std::uint64_t id, std::string mode, std::string style, std::uint32_t max_out,
                              std::uint64_t deadline_ms, std::string text);
  static PolishRequest summarize(std::uint64_t id, std::string mode, std::uint32_t max_out, std::uint64_t deadline_ms,
                                 std::string text, std::optional<std::string> grammar);
  static PolishRequest count_tokens(std::uint64_t id, std::uint64_t deadline_ms, std::string text);
  static PolishRequest derive_preference(std::uint64_t id, std::uint64_t deadline_ms, std::string text,
                                         std::string grammar);

  // One compact JSON object, keys in wire order, optional keys only when present (the
  // lists only when non-empty), no line feed. Fails on text that is not valid UTF-8.
  std::expected<std::string, std::string> to_json() const;

  bool operator==(const PolishRequest&) const = default;
};

struct PolishResponse {
  std::uint64_t id = 0;
  bool ok = false;
  std::optional<std::string> text;
  std::optional<std::string> err;  // "deadline", "max_out", or another failure word
  std::optional<std::uint32_t> out_tokens;
  std::optional<std::uint64_t> ms;
  std::optional<std::uint32_t> tokens;
  std::optional<bool> truncated;
  std::optional<bool> out_capped;

  // The text as received when ok and not blank; none otherwise.
  std::optional<std::string> into_text() const;
  // The answer to a count_tokens request: `tokens` when present, else the trimmed text
  // as a decimal unsigned 32-bit number with an optional leading "+"; none when not ok.
  std::optional<std::uint32_t> token_count() const;

  // One compact JSON object with the present keys (the sidecar's side of the wire).
  std::string to_json() const;

  bool operator==(const PolishResponse&) const = default;
};

struct PolishReady {
  std::string version;
  bool model_loaded = false;
  bool operator==(const PolishReady&) const = default;
};

// The ready record when the trimmed line is an object with a string "type" equal to
// "ready", a string "version" and a boolean "model_loaded"; none otherwise.
std::optional<PolishReady> parse_ready(std::string_view line);
// The response when the trimmed line is exactly one JSON object with an unsigned "id"
// equal to `id`, a boolean "ok", and the optional keys absent, null or of their types;
// none otherwise. Unknown keys are ignored.
std::optional<PolishResponse> parse_response_for(std::string_view line, std::uint64_t id);
// The same without the id check (the sidecar reads requests; tests and tools read any).
std::optional<PolishResponse> parse_response(std::string_view line);
// A request line as the sidecar reads it; the error says what is wrong. Only "id" is
// required to answer at all, so the id comes back with the error when it was readable.
struct RequestError {
  std::optional<std::uint64_t> id;
  std::string message;
};
std::expected<PolishRequest, RequestError> parse_request(std::string_view line);

// Counts tokens the way the model that will read the text does.
class TokenCounter {
 public:
  virtual ~TokenCounter() = default;
  virtual std::expected<std::uint64_t, std::string> count_tokens(std::string_view text) = 0;
};

struct Fitted {
  std::string text;
  bool truncated = false;
  bool operator==(const Fitted&) const = default;
};

// Cuts `text` so that its count plus `overhead` is at most `budget`: whole leading lines
// with "\n[truncated]" after them when at least one line fits, else a prefix of
// characters with no marker. A count that fails never fits.
Fitted fit_to_budget(std::string_view text, std::uint64_t budget, TokenCounter& counter, std::uint64_t overhead);

// The request ids of the polish client and the voice-preference learner (first value 1).
std::uint64_t next_polish_request_id();

// Whitespace-separated words (Unicode White_Space).
std::size_t word_count(std::string_view text);

}  // namespace polish::polish_protocol
