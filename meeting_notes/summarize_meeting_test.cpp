#include "meeting_notes/summarize_meeting.h"

#include <gtest/gtest.h>

#include "base/logging.h"
#include "meeting_notes/notes_rig.h"
#include "storage/store_testutil.h"

namespace meeting_notes::summarize {
namespace {

using meeting_notes::NotesError;
using notes_testing::canned_notes_script;
using notes_testing::NotesStore;
using storage::meetings::MeetingState;

TEST(SummarizeMeeting, CannedAnswersAreStoredWithTheModelThatWroteThem) {
  NotesStore store;
  const auto id = store.meeting();
  base::logging::ScopedCapture capture;
  const auto notes = summarize_meeting_with(*store.db, "", id, meeting_notes::CancelToken{}, store.fake_sidecar(canned_notes_script()));
  ASSERT_TRUE(notes) << notes.error().plain();
  EXPECT_TRUE(notes->starts_with("## Budget and pricing deck\n\n### Summary\n\n")) << *notes;
  const auto stored = store.read(id);
  EXPECT_EQ(stored->summary, *notes);
  EXPECT_EQ(stored->summary_model, "fake-model");
  EXPECT_TRUE(capture.contains("summary: meeting summarized over 1 chunk(s), 1 action(s), 0 dropped item(s), truncated=false"));
  EXPECT_TRUE(live_sidecars().empty());  // the session ended with the call
}

TEST(SummarizeMeeting, RefusalsBeforeAnySidecarStarts) {
  NotesStore store;
  const auto echo_only = store.meeting();
  const auto segments = storage::db::segments_with_echo_flag(*store.db, echo_only, false);
  for (const auto& s : *segments) ASSERT_TRUE(storage::db::mark_segment_suppressed_as_echo(*store.db, echo_only, s.id));
  const auto transcribing = store.meeting(MeetingState::transcribing);
  const auto fine = store.meeting();
  bool started = false;
  auto sidecar = store.fake_sidecar(canned_notes_script(), [&] { started = true; });
  auto missing_model = sidecar;
  missing_model.installed = [](std::string_view) { return false; };
  meeting_notes::CancelToken cancelled;
  cancelled.cancel();

  struct Case {
    std::string id;
    const NotesSidecar* sidecar;
    meeting_notes::CancelToken token;
    NotesError want;
  } cases[] = {
      {"gone", &sidecar, {}, NotesError::other("that meeting is no longer here")},
      {echo_only, &sidecar, {}, NotesError::other("that meeting has no transcript to summarize")},
      {transcribing, &sidecar, {},
       NotesError::other("the transcript is being rebuilt — notes will be written when it finishes")},
      {fine, &missing_model, {}, NotesError::other("the notes model isn't on this computer yet.")},
      {fine, &sidecar, cancelled, NotesError::cancelled()},
  };
  for (const auto& c : cases) EXPECT_EQ(summarize_meeting_with(*store.db, "", c.id, c.token, *c.sidecar).error(), c.want) << c.id;
  EXPECT_FALSE(started);

  NotesSidecar failing = sidecar;
  failing.start = [](std::string_view) { return std::expected<SidecarSession, SummaryError>(std::unexpected(SummaryError::unavailable)); };
  EXPECT_EQ(summarize_meeting_with(*store.db, "", fine, {}, failing).error(), NotesError::cannot_start());
}

TEST(SummarizeMeeting, ATranscriptChangedWhileTheModelWritesIsNotStored) {
  NotesStore store;
  const auto rebuilding = NotesError::other("the transcript is being rebuilt — notes will be written when it finishes");
  struct Case {
    std::string name;
    std::function<void(const std::string& id)> meanwhile;
    bool stored;
  } cases[] = {
      {"segment edited",
       [&](const std::string& id) {
         ASSERT_TRUE(storage::db::testing::exec_on(*store.db,
                                                   "UPDATE meeting_segments SET text = 'Priya will not send it.' "
                                                   "WHERE meeting_id = ?1 AND start_seconds = 5",
                                                   id));
       },
       false},
      {"meeting deleted", [&](const std::string& id) { ASSERT_TRUE(storage::db::delete_meeting(*store.db, id)); },
       false},
      {"back to transcribing",
       [&](const std::string& id) {
         ASSERT_TRUE(storage::db::set_meeting_state(*store.db, id, MeetingState::transcribing, std::nullopt));
       },
       false},
      {"title changed",
       [&](const std::string& id) { ASSERT_TRUE(storage::db::rename_meeting(*store.db, id, "Renamed")); }, true},
  };
  for (const auto& c : cases) {
    const auto id = store.meeting();
    base::logging::ScopedCapture capture;
    const auto r = summarize_meeting_with(*store.db, "", id, {}, store.fake_sidecar(canned_notes_script(), [&] { c.meanwhile(id); }));
    EXPECT_EQ(r.has_value(), c.stored) << c.name;
    if (c.stored) continue;
    EXPECT_EQ(r.error(), rebuilding) << c.name;
    EXPECT_TRUE(capture.contains("summary: meeting " + id + "'s transcript changed under its notes — nothing stored")) << c.name;
    if (auto m = store.read(id)) { EXPECT_FALSE(m->summary) << c.name; }
  }
}

TEST(SummarizeMeeting, SummarizerFailuresBecomeNotesErrors) {
  NotesStore store;
  const auto id = store.meeting();
  EXPECT_EQ(summarize_meeting_with(*store.db, "", id, {}, store.fake_sidecar({{"err", "boom"}})).error(),
            NotesError::other("the notes model gave answers Murmel couldn't use."));
  EXPECT_FALSE(store.read(id)->summary);
}

TEST(SummarizeMeeting, TranscriptComparisonLooksAtIdsAndTextsOnly) {
  storage::meetings::MeetingSegment a{.id = "1", .start_seconds = 0, .text = "hi"};
  auto moved = a;
  moved.start_seconds = 9;
  moved.track = 1;
  auto edited = a;
  edited.text = "ho";
  auto other_id = a;
  other_id.id = "2";
  EXPECT_TRUE(same_transcript({a}, {moved}));
  EXPECT_FALSE(same_transcript({a}, {edited}));
  EXPECT_FALSE(same_transcript({a}, {other_id}));
  EXPECT_FALSE(same_transcript({a}, {a, a}));
  for (auto [state, settled] : {std::pair{"recording", false}, {"transcribing", false}, {"summarizing", true}, {"partial", true}})
    EXPECT_EQ(transcript_settled(state), settled) << state;
}

}  // namespace
}  // namespace meeting_notes::summarize
