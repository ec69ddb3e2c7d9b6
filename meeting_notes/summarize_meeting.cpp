#include "meeting_notes/summarize_meeting.h"

#include "base/logging.h"
#include "meeting_notes/summarize.h"
#include "meeting_notes/summarize_lines.h"
#include "storage/meeting_segments.h"
#include "storage/meetings_store.h"
#include "base/text.h"

namespace meeting_notes::summarize {

namespace {

constexpr std::string_view kRebuilding = "the transcript is being rebuilt — notes will be written when it finishes";
constexpr std::string_view kNoTranscript = "that meeting has no transcript to summarize";
constexpr std::string_view kNothingToSay =
    "the model had nothing to say about this meeting — the existing summary was kept";

meeting_notes::NotesError other(std::string_view text) { return meeting_notes::NotesError::other(std::string(text)); }

meeting_notes::NotesError from_summary_error(SummaryError e) {
  switch (e) {
    case SummaryError::no_segments: return other(kNoTranscript);
    case SummaryError::unavailable: return meeting_notes::NotesError::cannot_start();
    case SummaryError::protocol: return other("the notes model gave answers Murmel couldn't use.");
    case SummaryError::empty: return other(kNothingToSay);
    case SummaryError::cancelled: return meeting_notes::NotesError::cancelled();
  }
  return other("the notes failed");
}

bool blank(std::string_view s) {
  return base::text::trim(s).empty();
}

}  // namespace

bool transcript_settled(std::string_view state) { return state != "recording" && state != "transcribing"; }

bool same_transcript(const std::vector<storage::meetings::MeetingSegment>& a,
                     const std::vector<storage::meetings::MeetingSegment>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].id != b[i].id || a[i].text != b[i].text) return false;
  return true;
}

std::expected<std::string, meeting_notes::NotesError> summarize_meeting_with(storage::db::Database& db,
                                                                     std::string_view selected_model,
                                                                     const std::string& meeting_id,
                                                                     const meeting_notes::CancelToken& cancel,
                                                                     const NotesSidecar& sidecar) {
  using meeting_notes::NotesError;
  const auto meeting = storage::db::get_meeting(db, meeting_id);
  if (!meeting) return std::unexpected(NotesError::other(meeting.error()));
  if (!*meeting) return std::unexpected(other("that meeting is no longer here"));
  if (!transcript_settled((*meeting)->state)) return std::unexpected(other(kRebuilding));
  const auto segments = storage::db::segments_with_echo_flag(db, meeting_id, false);
  if (!segments) return std::unexpected(NotesError::other(segments.error()));
  if (segments->empty()) return std::unexpected(other(kNoTranscript));

  const auto plan = plan_summary_model(selected_model, sidecar.installed);
  if (plan.needs_fetch) return std::unexpected(other("the notes model isn't on this computer yet."));
  if (cancel.is_cancelled()) return std::unexpected(NotesError::cancelled());
  auto session = sidecar.start(plan.model_id);
  if (!session) return std::unexpected(NotesError::cannot_start());

  // The client owns the session from here; it ends with this call whatever the outcome.
  SidecarSummaryClient client(std::move(*session), cancel);
  const auto speakers = TrackSpeakers::for_meeting((*meeting)->kind(), *segments);
  auto summary = summarize_segments_with(*segments, client, speakers);
  if (!summary) return std::unexpected(from_summary_error(summary.error()));
  if (cancel.is_cancelled()) return std::unexpected(NotesError::cancelled());
  if (blank(summary->summary) && summary->action_items.empty() && summary->decisions.empty() &&
      summary->open_questions.empty()) {
    base::logging::warn(kTarget, "summary: refusing to overwrite meetings.summary with an empty result");
    return std::unexpected(other(kNothingToSay));
  }

  // The pipeline may have rewritten the transcript meanwhile; its restart writes the
  // notes again, so these are dropped rather than stored over a newer transcript.
  const auto again = storage::db::get_meeting(db, meeting_id);
  if (!again) return std::unexpected(NotesError::other(again.error()));
  const auto now_segments = storage::db::segments_with_echo_flag(db, meeting_id, false);
  if (!now_segments) return std::unexpected(NotesError::other(now_segments.error()));
  if (!*again || !transcript_settled((*again)->state) || !same_transcript(*segments, *now_segments)) {
    base::logging::warn(kTarget, "summary: meeting {}'s transcript changed under its notes — nothing stored",
                        meeting_id);
    return std::unexpected(other(kRebuilding));
  }
  if (auto stored = storage::db::set_meeting_summary(db, meeting_id, summary->markdown, summary->model_id); !stored)
    return std::unexpected(NotesError::other(stored.error()));
  base::logging::info(kTarget,
                      "summary: meeting summarized over {} chunk(s), {} action(s), {} dropped item(s), truncated={}",
                      summary->chunks, summary->action_items.size(), summary->dropped, summary->truncated);
  return std::move(summary->markdown);
}

}  // namespace meeting_notes::summarize
