#pragma once
// Whether a model's rewrite still says what the dictation said: not much longer or
// shorter, keeping four fifths of the content words, inventing no number, address or
// link, leaking no template markers, opening with no chatty preamble and not drifting
// into another script. Failed checks are counted by name in the process-wide skip log.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace polish {

// The rewrite trimmed at both ends, or none (the failing rule noted and logged).
std::optional<std::string> validate_polish(std::string_view source, std::string_view rewrite);
// The assembled text unchanged, or none; only the emptiness, length and retention rules.
std::optional<std::string> validate_aggregate(std::string_view source, std::string_view assembled);

// Notes `reason` in the skip log and logs "polish rejected: {reason}".
void reject(std::string_view reason);

// Non-white-space characters per line, list bullets and numbering left out.
std::size_t compare_len(std::string_view text);
// Characters above U+007F over all characters; 0 for an empty text.
double non_ascii_ratio(std::string_view text);
// The share of the source's content words (4+ characters, not filler) found again in
// the rewrite, each occurrence matched once; 1 when the source has none.
double retention(std::string_view source, std::string_view rewrite);

// The skip log: totals per reason in order of first occurrence, and the last reason.
void note_polish_skip(std::string_view reason);
// Logs "polish-skips: reason=count ..." when anything was noted.
void log_polish_skip_counts();
// Takes the last noted reason, leaving none.
std::optional<std::string> take_last_polish_skip();
// The totals so far, for diagnostics and tests.
std::vector<std::pair<std::string, std::uint64_t>> polish_skip_counts();

}  // namespace polish
