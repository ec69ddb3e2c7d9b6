#include "meeting_notes/summarize_records.h"

#include <array>
#include <utility>

#include "base/logging.h"
#include "base/text.h"

namespace meeting_notes::summarize {

namespace {

constexpr std::array<std::pair<SummaryError, std::string_view>, 5> kNames{{
    {SummaryError::no_segments, "no_segments"},
    {SummaryError::unavailable, "unavailable"},
    {SummaryError::protocol, "protocol"},
    {SummaryError::empty, "empty"},
    {SummaryError::cancelled, "cancelled"},
}};

thread_local std::optional<Tally> current_tally;

std::string join_words(const std::vector<std::string_view>& words, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  return out;
}

}  // namespace

std::string_view error_name(SummaryError error) {
  for (const auto& [e, name] : kNames)
    if (e == error) return name;
  return "protocol";
}

SummaryError error_from_text(std::string_view text) {
  for (const auto& [e, name] : kNames)
    if (name == text) return e;
  return SummaryError::protocol;
}

std::uint64_t next_id() { return NEXT_ID.fetch_add(1, std::memory_order_relaxed); }

std::optional<Tally> install_tally() { return std::exchange(current_tally, Tally{}); }

Tally take_tally(std::optional<Tally> previous) {
  Tally out = std::move(current_tally).value_or(Tally{});
  current_tally = std::move(previous);
  return out;
}

void record_rejection(std::string_view reason) {
  if (current_tally) {
    auto it = current_tally->find(reason);
    if (it == current_tally->end()) it = current_tally->emplace(std::string(reason), 0).first;
    ++it->second;
  }
  base::logging::debug(kTarget, "summary rejected: {}", reason);
}

std::string clamp_words(std::string_view text, std::size_t limit) {
  const auto words = base::text::words(text);
  if (words.size() <= limit) return join_words(words, words.size());
  std::string joined = join_words(words, limit);
  const auto end = joined.find_last_of(".!?");
  if (end != std::string::npos) {
    joined.resize(end + 1);
  } else {
    joined += "\u2026";
  }
  return joined;
}

}  // namespace meeting_notes::summarize
