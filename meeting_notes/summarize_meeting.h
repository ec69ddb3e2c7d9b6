#pragma once
// Writes and stores one meeting's notes: checks that the meeting and its transcript are
// settled, picks the notes model, runs the notes over a sidecar session of its own, and
// stores the result only when it says something and the transcript did not change while
// the model was writing.
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "meeting_notes/cancel_token.h"
#include "meeting_notes/summarize_session.h"
#include "meeting_notes/summary_jobs.h"
#include "storage/db.h"
#include "storage/meeting_types.h"

namespace meeting_notes::summarize {

// Where the notes model comes from: whether a polish-catalog model is installed, and
// how a session is started for one.
struct NotesSidecar {
  std::function<bool(std::string_view)> installed = notes_model_installed;
  std::function<std::expected<SidecarSession, SummaryError>(std::string_view)> start =
      [](std::string_view id) { return SidecarSession::for_installed_model(id); };
};

// False while the meeting is recording or transcribing.
bool transcript_settled(std::string_view state);
// Same length and, position by position, the same segment id and text.
bool same_transcript(const std::vector<storage::meetings::MeetingSegment>& a,
                     const std::vector<storage::meetings::MeetingSegment>& b);

// The stored notes text, or why there are none. Blocks for the whole run.
std::expected<std::string, meeting_notes::NotesError> summarize_meeting_with(storage::db::Database& db,
                                                                     std::string_view selected_model,
                                                                     const std::string& meeting_id,
                                                                     const meeting_notes::CancelToken& cancel,
                                                                     const NotesSidecar& sidecar = {});

}  // namespace meeting_notes::summarize
