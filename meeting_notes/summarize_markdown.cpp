#include "meeting_notes/summarize_markdown.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"
#include "meeting_notes/summarize_heuristics.h"

namespace meeting_notes::summarize {

namespace {

// " (time)" or " (speaker, time)".
std::string where(const SummaryItem& item) {
  return item.speaker ? fmt::format("({}, {})", *item.speaker, item_time(item.start_seconds))
                      : fmt::format("({})", item_time(item.start_seconds));
}

}  // namespace

std::string item_time(double seconds) {
  std::uint64_t s = 0;
  if (std::isnan(seconds) || seconds <= 0) {
    s = 0;
  } else if (seconds >= 18446744073709551615.0) {
    s = std::numeric_limits<std::uint64_t>::max();
  } else {
    s = static_cast<std::uint64_t>(seconds);
  }
  return fmt::format("{:02}:{:02}:{:02}", s / 3600, s % 3600 / 60, s % 60);
}

std::string render_summary(std::string_view summary, const std::vector<SummaryItem>& decisions,
                           const std::vector<SummaryItem>& questions, std::uint64_t chunks_cut, std::uint64_t chunks,
                           bool shortened) {
  std::string out;
  const auto s = base::text::trim(summary);
  if (!s.empty()) {
    out += s;
    out += "\n\n";
  }
  for (const auto& [heading, items] : {std::pair<std::string_view, const std::vector<SummaryItem>*>{
                                           "### Decisions", &decisions},
                                       {"### Open questions", &questions}}) {
    if (items->empty()) continue;
    out += heading;
    out += "\n\n";
    for (const auto& item : *items) out += fmt::format("- {} {}\n", item.text, where(item));
    out += "\n";
  }
  if (chunks_cut > 0)
    out += fmt::format("_{} of {} parts of this meeting were too long for one pass and were truncated._\n", chunks_cut,
                       chunks);
  if (shortened)
    out += "_Part of this meeting did not fit the model in one pass and was shortened before summarizing, so the "
           "summary above may not cover all of it._\n";
  if (base::text::trim(out).empty()) return std::string(kNoSummary);
  return std::string(base::text::trim_end(out));
}

std::string render_notes(const Headline& headline, const std::vector<std::string>& names, std::string_view summary,
                         const std::vector<SummaryItem>& actions, const std::vector<SummaryItem>& decisions,
                         const std::vector<SummaryItem>& questions, std::uint64_t chunks_cut, std::uint64_t chunks,
                         bool shortened) {
  const auto s = base::text::trim(summary);
  std::string tail = render_summary(summary, decisions, questions, chunks_cut, chunks, shortened);
  if (std::string_view(tail).starts_with(s)) tail.erase(0, s.size());

  std::string out;
  if (const auto title = base::text::trim(headline.title); !title.empty()) out += fmt::format("## {}\n\n", title);
  if (!s.empty()) out += fmt::format("### Summary\n\n{}\n\n", s);
  if (headline.key_points.size() >= 2) {
    out += "### Key points\n\n";
    for (const auto& point : headline.key_points) out += fmt::format("- {}\n", strip_section_label(point));
    out += "\n";
  }
  if (!actions.empty()) {
    out += "### Action items\n\n";
    for (const auto& item : actions) {
      const auto owner = action_owner(item.text, names);
      const auto prefix = owner ? fmt::format("**{}** — ", *owner) : std::string();
      out += fmt::format("- {}{} {}\n", prefix, item.text, where(item));
    }
    out += "\n";
  }
  const auto t = base::text::trim(tail);
  if (!t.empty() && !t.starts_with("_No summary could be produced")) out += t;
  if (base::text::trim(out).empty()) return std::string(kNoSummary);
  return std::string(base::text::trim_end(out));
}

}  // namespace meeting_notes::summarize
