#include "meetings/launch_recovery.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/logging.h"
#include "meetings/meeting_control.h"
#include "storage/meeting_segments.h"
#include "storage/meetings_store.h"
#include "storage/store_testutil.h"
#include "tests/testkit/testkit.h"

namespace meetings::meeting_control {
namespace {

using meetings::FinalizedMeeting;
using meetings::JournalState;
using storage::meetings::MeetingKind;
using storage::meetings::MeetingState;

struct Rig {
  testkit::TempDir dir;
  std::shared_ptr<storage::db::Database> database = storage::db::testing::open_ok(dir / "murmel.db");
  std::vector<std::string> queued;

  std::filesystem::path track(const std::string& name) {
    std::filesystem::create_directories(dir / "meetings");
    testkit::write_text(dir / "meetings" / name, "RIFF");
    return dir / "meetings" / name;
  }
  std::string meeting(MeetingState state, const std::string& title = "m") {
    auto m = storage::db::create_meeting_with_kind(*database, title, "manual", MeetingKind::virtual_);
    EXPECT_TRUE(m.has_value());
    if (state != MeetingState::recording) {
      EXPECT_TRUE(storage::db::set_meeting_state(*database, m->id, state, std::nullopt));
    }
    return m->id;
  }
  storage::meetings::Meeting row(const std::string& id) {
    return storage::db::get_meeting(*database, id).value().value();
  }
  std::vector<ReconciledMeeting> reconcile() {
    return reconcile_stranded_meetings(*database, dir / "meetings",
                                       {[this](const std::string& id) { queued.push_back(id); }, {}});
  }
};

FinalizedMeeting journal(std::string jid, std::vector<std::filesystem::path> tracks, std::vector<std::size_t> indices,
                         std::optional<std::string> row, JournalState state = JournalState::complete) {
  FinalizedMeeting f;
  f.jid = std::move(jid);
  f.tracks = std::move(tracks);
  f.track_indices = std::move(indices);
  f.row = std::move(row);
  f.seconds = 61.5;
  f.state = state;
  return f;
}

TEST(LaunchRecovery, AJournalBoundToItsMeetingIsAdoptedThenQueued) {
  Rig rig;
  const auto id = rig.meeting(MeetingState::recording, "Standup");
  auto adopted = adopt_recovered_meetings(
      *rig.database, {journal("j1", {rig.track("j1.t0.wav"), rig.track("j1.t1.wav")}, {0, 1}, id)});
  ASSERT_EQ(adopted, (std::vector<AdoptedMeeting>{{id, "transcribing"}}));
  auto m = rig.row(id);
  EXPECT_EQ(m.title, "Standup");
  EXPECT_EQ(m.state, "transcribing");
  EXPECT_EQ(m.error, std::string(kRecoveredError));
  EXPECT_EQ(m.mic_wav_path, (rig.dir / "meetings" / "j1.t0.wav").string());
  EXPECT_EQ(m.sys_wav_path, (rig.dir / "meetings" / "j1.t1.wav").string());
  EXPECT_DOUBLE_EQ(m.duration_seconds, 61.5);

  auto handled = rig.reconcile();
  EXPECT_EQ(handled, (std::vector<ReconciledMeeting>{{id, "transcribing", "transcribing"}}));
  EXPECT_EQ(rig.queued, std::vector<std::string>{id});
}

TEST(LaunchRecovery, AdoptionCases) {
  Rig rig;
  const auto bound = rig.meeting(MeetingState::recording);
  auto spliced = journal("j2", {rig.track("j2.t0.wav")}, {0}, bound, JournalState::partial);
  spliced.spliced_samples = 32000;
  auto sys_only = journal("j3", {rig.track("j3.t1.wav")}, {1}, std::nullopt);
  const auto deleted_track = rig.track("j4.t0.wav");
  auto tombstoned = journal("j4", {deleted_track}, {0}, "gone-id");
  tombstoned.deleted = true;
  auto orphan = journal("j5", {rig.track("j5.t0.wav")}, {0}, "other-db-id");

  base::logging::ScopedCapture log;
  auto adopted = adopt_recovered_meetings(*rig.database, {spliced, sys_only, tombstoned, orphan});
  ASSERT_EQ(adopted.size(), 3u);
  EXPECT_EQ(adopted[0], (AdoptedMeeting{bound, "partial"}));
  EXPECT_EQ(rig.row(bound).error, std::string(kRecoveredError) +
                                      "; 00:00:02 of audio never reached disk and was spliced as silence");
  EXPECT_EQ(adopted[1].state, "partial");  // no microphone track
  for (const auto& a : {adopted[1], adopted[2]}) {
    auto m = rig.row(a.id);
    EXPECT_TRUE(m.title.starts_with("Recovered Meeting ")) << m.title;
    EXPECT_EQ(m.source, "recovered");
    EXPECT_EQ(m.kind(), MeetingKind::unknown);
  }
  EXPECT_EQ(adopted[2].state, "transcribing");
  EXPECT_FALSE(std::filesystem::exists(deleted_track));
  EXPECT_TRUE(log.contains("which the user deleted (tombstone)"));
  EXPECT_TRUE(log.contains("kept, filed as Recovered"));

  // The system-audio-only meeting still has audio, so it is queued.
  rig.reconcile();
  EXPECT_NE(std::find(rig.queued.begin(), rig.queued.end(), adopted[1].id), rig.queued.end());
}

TEST(LaunchRecovery, ReconcileMovesStrandedMeetingsToStatesTheUserCanActOn) {
  Rig rig;
  const auto no_audio = rig.meeting(MeetingState::recording);
  const auto live_audio = rig.meeting(MeetingState::recording);
  ASSERT_TRUE(storage::db::finish_meeting(*rig.database, live_audio, 3, rig.track("a.t0.wav")));
  ASSERT_TRUE(storage::db::set_meeting_state(*rig.database, live_audio, MeetingState::recording, "kept"));
  const auto partial_done = rig.meeting(MeetingState::partial);
  const auto summarizing = rig.meeting(MeetingState::summarizing);
  const storage::meetings::NewMeetingSegment seg{0, 1, "hello", std::nullopt, 0};
  for (const auto& id : {partial_done, summarizing})
    ASSERT_TRUE(storage::db::append_meeting_segments(*rig.database, id, std::span(&seg, 1)));
  const auto waiting_gone = rig.meeting(MeetingState::waiting_for_model);
  ASSERT_TRUE(storage::db::finish_meeting(*rig.database, waiting_gone, 3, rig.dir / "meetings" / "deleted.t0.wav"));
  const auto complete = rig.meeting(MeetingState::complete);

  auto handled = rig.reconcile();
  auto after = [&](const std::string& id) -> std::optional<std::string> {
    for (const auto& h : handled)
      if (h.id == id) return h.after;
    return std::nullopt;
  };
  EXPECT_EQ(after(no_audio), "failed");
  EXPECT_EQ(rig.row(no_audio).error, std::string(kAudioRemovedError));
  EXPECT_EQ(after(live_audio), "partial");
  EXPECT_EQ(rig.row(live_audio).error, "kept");
  EXPECT_EQ(after(partial_done), std::nullopt);
  EXPECT_EQ(after(summarizing), "complete");
  EXPECT_EQ(after(waiting_gone), "failed");
  EXPECT_EQ(after(complete), std::nullopt);
  EXPECT_EQ(rig.queued, std::vector<std::string>{live_audio});

  EXPECT_EQ(state_after_stale_summarizing(" ", true).first, MeetingState::partial);
  EXPECT_EQ(state_after_stale_summarizing("boom", false), std::pair(MeetingState::partial, std::optional<std::string>("boom")));
}

TEST(LaunchRecovery, AnInMemoryStoreLeavesTheJournalsForTheNextLaunch) {
  testkit::TempDir dir;
  auto memory = storage::db::testing::open_memory();
  base::logging::ScopedCapture log;
  EXPECT_TRUE(recover_crashed_meetings_at_launch(*memory, dir / "meetings").empty());
  EXPECT_TRUE(log.contains("recover skipped reason=in_memory_db — crash journals are left for the next launch"));

  Rig rig;
  EXPECT_TRUE(recover_crashed_meetings_at_launch(*rig.database, rig.dir / "meetings").empty());
  EXPECT_TRUE(log.contains("recover finish journals=0 adopted=0 ms="));
}

}  // namespace
}  // namespace meetings::meeting_control
