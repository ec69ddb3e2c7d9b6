#include "storage/meetings_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "storage/meeting_segments.h"
#include "storage/store_testutil.h"

namespace storage::db {
namespace {

using meetings::MeetingKind;
using meetings::MeetingState;
using meetings::NewMeetingSegment;
using meetings::ParsedMeeting;

class MeetingsStoreTest : public ::testing::Test {
 protected:
  void run(const std::string& sql) {
    auto r = testing::exec_on(*db_, sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error();
  }
  meetings::Meeting create(std::string_view title = "Sync") {
    auto m = create_meeting_with_kind(*db_, title, "manual", MeetingKind::virtual_);
    EXPECT_TRUE(m.has_value()) << m.error();
    return m.value_or(meetings::Meeting{});
  }
  meetings::Meeting read(const std::string& id) {
    auto m = get_meeting(*db_, id);
    EXPECT_TRUE(m.has_value()) << m.error();
    EXPECT_TRUE(m->has_value());
    return m->value_or(meetings::Meeting{});
  }
  void append(const std::string& id, std::vector<NewMeetingSegment> segs) {
    auto r = append_meeting_segments(*db_, id, segs);
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  std::vector<std::string> search(std::string_view q) {
    auto l = list_meetings(*db_, 100, q);
    EXPECT_TRUE(l.has_value()) << l.error();
    std::vector<std::string> titles;
    for (const auto& m : l.value_or(std::vector<meetings::Meeting>{})) titles.push_back(m.title);
    return titles;
  }

  testkit::TempDir dir_;
  std::shared_ptr<Database> db_ = testing::open_ok(dir_ / "tamrel_zuzez.db");
};

TEST_F(MeetingsStoreTest, CreatedMeetingIsRecordingWithTrimmedTitleAndReadsBackAsWritten) {
  const auto blank = create("   ");
  EXPECT_EQ(blank.title, "Meeting");
  const auto m = create("  Budget review\t");
  EXPECT_EQ(m.title, "Budget review");
  EXPECT_EQ(m.state, "recording");
  EXPECT_TRUE(m.audio_kept);
  EXPECT_EQ(m.started_at, m.created_at);

  const auto back = read(m.id);
  EXPECT_EQ(back.title, "Budget review");
  EXPECT_EQ(back.kind(), MeetingKind::virtual_);
  EXPECT_EQ(back.source, "manual");
  EXPECT_EQ(back.started_at, m.started_at);
  EXPECT_EQ(back.created_at, back.started_at);
  EXPECT_FALSE(back.ended_at.has_value());
  EXPECT_EQ(back.segment_count, 0);
  EXPECT_TRUE(back.audio_kept);
}

TEST_F(MeetingsStoreTest, FinishClampsTheDurationAndAudioKeptFollowsTheMicrophoneFile) {
  const auto a = create(), b = create();
  ASSERT_TRUE(finish_meeting(*db_, a.id, -3, std::filesystem::path("/data/meetings/a.t0.wav")).has_value());
  ASSERT_TRUE(finish_meeting(*db_, b.id, std::nan(""), std::nullopt).has_value());
  const auto ra = read(a.id), rb = read(b.id);
  EXPECT_EQ(ra.duration_seconds, 0);
  EXPECT_TRUE(ra.ended_at.has_value());
  EXPECT_EQ(ra.mic_wav_path, "/data/meetings/a.t0.wav");
  EXPECT_TRUE(ra.audio_kept);
  EXPECT_EQ(rb.duration_seconds, 0);
  EXPECT_FALSE(rb.mic_wav_path.has_value());
  EXPECT_FALSE(rb.audio_kept);
  // A path that is not UTF-8 is stored readable, not cut or refused.
  ASSERT_TRUE(set_meeting_sys_wav_path(*db_, a.id, std::filesystem::path("/m/\xff.t1.wav")).has_value());
  EXPECT_EQ(read(a.id).sys_wav_path, "/m/\xEF\xBF\xBD.t1.wav");
}

TEST_F(MeetingsStoreTest, ProgressOnlyMovesForward) {
  const auto m = create();
  for (double s : {300.0, 120.0, -5.0, std::nan("")}) ASSERT_TRUE(set_meeting_progress(*db_, m.id, s).has_value());
  EXPECT_EQ(read(m.id).processed_through_seconds, 300);
}

TEST_F(MeetingsStoreTest, SettersWriteTheirColumnsAndIgnoreUnknownIds) {
  const auto m = create();
  ASSERT_TRUE(set_meeting_state(*db_, m.id, MeetingState::failed, "no speech model").has_value());
  ASSERT_TRUE(set_meeting_summary(*db_, m.id, "Decisions: ship", std::nullopt).has_value());
  ASSERT_TRUE(set_meeting_tap_rebuilds(*db_, m.id, "[1]").has_value());
  ASSERT_TRUE(set_meeting_diagnostics(*db_, m.id, "{}").has_value());
  ASSERT_TRUE(set_meeting_asr_model(*db_, m.id, "parakeet-v3").has_value());
  auto back = read(m.id);
  EXPECT_EQ(back.state, "failed");
  EXPECT_EQ(back.error, "no speech model");
  EXPECT_EQ(back.summary, "Decisions: ship");
  EXPECT_FALSE(back.summary_model.has_value());
  EXPECT_EQ(back.tap_rebuilds, "[1]");
  EXPECT_EQ(back.diagnostics, "{}");
  EXPECT_EQ(meeting_asr_model(*db_, m.id).value(), "parakeet-v3");
  EXPECT_EQ(meeting_asr_model(*db_, "nope").value(), std::nullopt);

  ASSERT_TRUE(set_meeting_state(*db_, m.id, MeetingState::complete, std::nullopt).has_value());
  EXPECT_FALSE(read(m.id).error.has_value());
  EXPECT_TRUE(set_meeting_state(*db_, "nope", MeetingState::complete, std::nullopt).has_value());
  EXPECT_TRUE(finish_meeting(*db_, "nope", 3, std::nullopt).has_value());
}

TEST_F(MeetingsStoreTest, RenameTrimsAndRefusesABlankTitle) {
  const auto m = create("Old");
  for (const char* blank : {"", "   "}) {
    auto r = rename_meeting(*db_, m.id, blank);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "a meeting needs a title");
  }
  EXPECT_EQ(read(m.id).title, "Old");
  ASSERT_TRUE(rename_meeting(*db_, m.id, "  New ").has_value());
  EXPECT_EQ(read(m.id).title, "New");
}

TEST_F(MeetingsStoreTest, ListingIsNewestFirstAndLimited) {
  for (int i = 1; i <= 5; ++i)
    run("INSERT INTO meetings (id, title, started_at, created_at) VALUES ('m" + std::to_string(i) + "', 'T" +
        std::to_string(i) + "', '2025-01-0" + std::to_string(i) + "T10:00:00+00:00', '2025-01-01T00:00:00+00:00')");
  auto top = list_meetings(*db_, 2, "   ");
  ASSERT_TRUE(top.has_value()) << top.error();
  ASSERT_EQ(top->size(), 2u);
  EXPECT_EQ((*top)[0].id, "m5");
  EXPECT_EQ((*top)[1].id, "m4");
  EXPECT_EQ(list_meetings(*db_, -1, std::nullopt)->size(), 5u);
}

// The search fixture: one meeting found by each route, one whose only match is echo.
class MeetingSearchTest : public MeetingsStoreTest {
 protected:
  void SetUp() override {
    const auto by_title = create("Quarterly budget");
    const auto by_summary = create("Standup");
    ASSERT_TRUE(set_meeting_summary(*db_, by_summary.id, "We agreed on the budget", "m").has_value());
    const auto by_segment = create("Call with Ana");
    append(by_segment.id, {{0, 1, "the budget is tight", std::nullopt, 0}, {1, 2, "budget again", 0.9, 1}});
    const auto by_echo = create("Echo only");
    append(by_echo.id, {{0, 1, "budget numbers", std::nullopt, 0}, {1, 2, "unrelated", std::nullopt, 1}});
    auto echo_seg = segments_with_echo_flag(*db_, by_echo.id, false).value();
    ASSERT_EQ(echo_seg[0].text, "budget numbers");
    ASSERT_TRUE(mark_segment_suppressed_as_echo(*db_, by_echo.id, echo_seg[0].id).value());
  }
  static void expect_budget_hits(const std::vector<std::string>& titles) {
    EXPECT_EQ(titles.size(), 3u);
    for (const char* t : {"Quarterly budget", "Standup", "Call with Ana"})
      EXPECT_EQ(std::count(titles.begin(), titles.end(), t), 1) << t;
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "Echo only"), 0);
  }
};

TEST_F(MeetingSearchTest, EchoMarkedSegmentsNeverMakeAMeetingMatch) {
  expect_budget_hits(search("budget"));
  expect_budget_hits(search("BUDG"));  // word prefix, any case
  EXPECT_TRUE(search("numbers").empty());
  EXPECT_EQ(search("tight budget"), std::vector<std::string>{"Call with Ana"});
  // A quote is no query syntax: the segment still matches by its words.
  EXPECT_EQ(search("\"budget"), std::vector<std::string>{"Call with Ana"});
}

TEST_F(MeetingSearchTest, DamagedFullTextIndexFallsBackToThePlainMatch) {
  // Overwrite the index's stored pages with garbage, as a damaged disk would.
  run("UPDATE meeting_segments_fts_data SET block = randomblob(64) WHERE id > 1");
  auto fts = testing::exec_on(*db_, "SELECT COUNT(*) FROM meeting_segments_fts WHERE meeting_segments_fts MATCH 'budget'");
  ASSERT_FALSE(fts.has_value()) << "the index should be unreadable";
  expect_budget_hits(search("budget"));
  EXPECT_TRUE(search("numbers").empty());
}

TEST_F(MeetingsStoreTest, ImportRefusesBeforeWritingAnything) {
  const auto at = std::chrono::system_clock::now();
  auto none = import_meeting(*db_, ParsedMeeting{"T", {}, 10}, at);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "an imported meeting needs at least one segment");

  struct Case {
    double duration;
    const char* shown;
  };
  for (const Case& c : {Case{172800.5, "172800.5"}, Case{-1, "-1"}, Case{std::nan(""), "NaN"},
                        Case{std::numeric_limits<double>::infinity(), "inf"}}) {
    auto r = import_meeting(*db_, ParsedMeeting{"T", {{0, 1, "hi", std::nullopt, 0}}, c.duration}, at);
    ASSERT_FALSE(r.has_value()) << c.shown;
    EXPECT_EQ(r.error(), fmt::format("an imported meeting's duration ({}s) is out of range; nothing was imported",
                                     c.shown));
  }
  EXPECT_EQ(testing::scalar_on(*db_, "SELECT COUNT(*) FROM meetings"), 0);
}

TEST_F(MeetingsStoreTest, ImportedMeetingIsCompleteWithoutAudio) {
  const auto at = std::chrono::sys_days{std::chrono::year{2025} / 2 / 3} + std::chrono::hours(14);
  ParsedMeeting parsed{"  Imported call ", {{0, 4, "hello", 0.5, 0}, {4, 9, "bye", std::nullopt, 1}}, 172800};
  auto m = import_meeting(*db_, parsed, at);
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->title, "  Imported call ");
  EXPECT_EQ(m->state, "complete");
  EXPECT_EQ(m->source, "imported:otter");
  EXPECT_EQ(m->kind_stored, "unknown");
  EXPECT_FALSE(m->audio_kept);
  EXPECT_FALSE(m->mic_wav_path.has_value());
  EXPECT_FALSE(m->sys_wav_path.has_value());
  EXPECT_EQ(m->processed_through_seconds, 172800);
  EXPECT_EQ(m->segment_count, 2);
  EXPECT_EQ(m->started_at, at);
  EXPECT_EQ(m->ended_at, at + std::chrono::hours(48));
}

TEST_F(MeetingsStoreTest, ImportWithAnUnknownTrackKeepsNothing) {
  // A failure part-way (here a segment the store refuses) must leave no half meeting.
  run("CREATE TRIGGER refuse_track BEFORE INSERT ON meeting_segments WHEN new.track > 1 "
      "BEGIN SELECT RAISE(ABORT, 'bad track'); END");
  auto r = import_meeting(*db_, ParsedMeeting{"T", {{0, 1, "a", std::nullopt, 0}, {1, 2, "b", std::nullopt, 7}}, 2},
                          std::chrono::system_clock::now());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(testing::scalar_on(*db_, "SELECT COUNT(*) FROM meetings"), 0);
  EXPECT_EQ(testing::scalar_on(*db_, "SELECT COUNT(*) FROM meeting_segments"), 0);
}

TEST_F(MeetingsStoreTest, MarkdownHoldsOnlyTheTranscriptAndNamesAnUnknownMeeting) {
  const auto m = create("Retro");
  append(m.id, {{0, 1, "keep this", std::nullopt, 0}, {2, 3, "echoed words", std::nullopt, 0}});
  const auto segs = segments_with_echo_flag(*db_, m.id, false).value();
  ASSERT_TRUE(mark_segment_suppressed_as_echo(*db_, m.id, segs[1].id).value());
  auto md = meeting_markdown(*db_, m.id);
  ASSERT_TRUE(md.has_value()) << md.error();
  EXPECT_EQ(md->first.id, m.id);
  EXPECT_NE(md->second.find("keep this"), std::string::npos);
  EXPECT_EQ(md->second.find("echoed words"), std::string::npos);
  auto unknown = meeting_markdown(*db_, "abc");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "no meeting abc");
}

TEST_F(MeetingsStoreTest, DeleteRemovesRowAndSegmentsAndAnswersTheAudioPaths) {
  const auto m = create();
  append(m.id, {{0, 1, "secret words", std::nullopt, 0}});
  ASSERT_TRUE(finish_meeting(*db_, m.id, 5, std::filesystem::path("/x/a.t0.wav")).has_value());
  ASSERT_TRUE(set_meeting_sys_wav_path(*db_, m.id, std::filesystem::path("/x/a.t1.wav")).has_value());
  auto paths = delete_meeting(*db_, m.id);
  ASSERT_TRUE(paths.has_value()) << paths.error();
  EXPECT_EQ(*paths, (std::vector<std::filesystem::path>{"/x/a.t0.wav", "/x/a.t1.wav"}));
  EXPECT_EQ(testing::scalar_on(*db_, "SELECT COUNT(*) FROM meeting_segments"), 0);
  EXPECT_FALSE(get_meeting(*db_, m.id)->has_value());
  // The deleted text is gone from the log file too.
  EXPECT_EQ(std::filesystem::file_size(dir_ / "tamrel_zuzez.db-wal"), 0u);
  EXPECT_TRUE(delete_meeting(*db_, "unknown")->empty());
}

TEST_F(MeetingsStoreTest, RowReaderTable) {
  run("INSERT INTO meetings (id, started_at, created_at) VALUES ('bad-time', 'yesterday', 'x')");
  const auto before = std::chrono::system_clock::now();
  const auto m = read("bad-time");
  EXPECT_GE(m.started_at, before);  // unreadable times read as now

  run("INSERT INTO meetings (id, started_at, created_at, duration_seconds) "
      "VALUES ('text-duration', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00', 'long')");
  auto bad = get_meeting(*db_, "text-duration");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "Invalid column type Text at index: 5, name: duration_seconds");

  run("INSERT INTO meetings (id, started_at, created_at, duration_seconds, audio_kept) "
      "VALUES ('int-duration', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00', 42, 1.5)");
  auto real_flag = get_meeting(*db_, "int-duration");
  ASSERT_FALSE(real_flag.has_value());
  EXPECT_EQ(real_flag.error(), "Invalid column type Real at index: 9, name: audio_kept");
  // One unreadable row fails the whole plain listing.
  EXPECT_FALSE(list_meetings(*db_, 10, std::nullopt).has_value());
}

}  // namespace
}  // namespace storage::db
