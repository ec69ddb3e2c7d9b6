#include "storage/meeting_markdown.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "tests/testkit/testkit.h"

namespace storage::meetings {
namespace {

Instant local_2025_03_04_090507() {
  // The tests run with TZ=UTC, so the local time is the UTC time.
  return std::chrono::sys_days{std::chrono::year{2025} / 3 / 4} + std::chrono::hours{9} + std::chrono::minutes{5} +
         std::chrono::seconds{7};
}

MeetingSegment seg(double start, std::int64_t track, std::string text) {
  MeetingSegment s;
  s.start_seconds = start;
  s.track = track;
  s.text = std::move(text);
  return s;
}

TEST(MarkdownExport, WholeDocumentInOrder) {
  testkit::ScopedEnv tz("TZ", "UTC");
  tzset();
  Meeting m;
  m.title = "Q3  planning\nreview";
  m.source = "manual";
  m.state = "partial";
  m.error = "  one window\nfailed ";
  m.kind_stored = "virtual";
  m.started_at = local_2025_03_04_090507();
  m.duration_seconds = 59.5;
  m.summary = "## Q3 planning\n\n### Summary\nWe agreed.\n\n### Action items\n- Send the deck\n- [x] Book room\n"
              "- [X] Caps\n\n### Decisions\n- Keep it\n## Other\n- plain";
  const std::vector<MeetingSegment> segs = {seg(3725.9, 0, "  late\n words "), seg(2, 1, "They speak"),
                                            seg(2, 0, "I speak"), seg(1, 0, "   ")};
  EXPECT_EQ(render_markdown(m, segs),
            "# Q3 planning review\n\n"
            "- **Started:** 2025-03-04 09:05 (local)\n"
            "- **Duration:** 1m 00s\n"
            "- **Source:** manual \u00b7 **State:** partial\n"
            "- **Error:** one window failed\n"
            "\n"
            "## Summary\n\n"
            "**Q3 planning**\n\nWe agreed.\n\n### Action items\n- [ ] Send the deck\n- [x] Book room\n- [ ] [X] Caps\n\n"
            "### Decisions\n- Keep it\n## Other\n- plain\n\n"
            "## Transcript\n\n"
            "**[00:00:02] You:** I speak\n\n"
            "**[00:00:02] Call:** They speak\n\n"
            "**[01:02:05] You:** late words\n\n");

  Meeting bare;
  bare.started_at = local_2025_03_04_090507();
  EXPECT_TRUE(render_markdown(bare, {}).ends_with(" **State:** \n\n## Transcript\n\n_No transcript segments._\n"));
}

TEST(MarkdownExport, SpeakerLabelsFollowKindAndTracks) {
  struct Case {
    const char* kind;
    std::vector<MeetingSegment> segs;
    std::vector<std::string> speakers;
  };
  const Case cases[] = {
      {"in_person", {seg(0, 0, "a"), seg(1, 1, "b")}, {"Speaker", "Call"}},
      {"virtual", {seg(0, 0, "a"), seg(1, 1, "b")}, {"You", "Call"}},
      {"virtual", {seg(0, 0, "a"), seg(1, 1, " \n ")}, {"Speaker"}},
      {"unknown", {seg(0, 0, "a"), seg(1, 1, "b")}, {"Speaker", "Call"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& l : render_transcript(c.segs, parse_kind(c.kind))) got.push_back(l.speaker);
    EXPECT_EQ(got, c.speakers) << c.kind;
  }
  const auto nan_start = render_transcript({seg(std::nan(""), 0, "x"), seg(-4, 0, "y")}, MeetingKind::unknown);
  EXPECT_EQ(nan_start[0].time_label, "00:00:00");
  EXPECT_EQ(nan_start[1].time_label, "00:00:00");
}

TEST(MarkdownExport, DurationsAndNotesBodies) {
  const std::pair<double, const char*> durations[] = {
      {0, "0s"}, {42, "42s"}, {59.5, "1m 00s"}, {125, "2m 05s"}, {3599.6, "1h 00m"}, {3600, "1h 00m"},
      {3725, "1h 02m"}, {-3, "0s"}, {std::numeric_limits<double>::infinity(), "0s"}};
  for (auto [s, text] : durations) EXPECT_EQ(format_duration(s), text) << s;

  EXPECT_EQ(export_notes_body("  plain notes  "), "plain notes");
  EXPECT_EQ(export_notes_body("## Title"), "**Title**");
  EXPECT_EQ(export_notes_body("##  \nbody"), "body");
  EXPECT_EQ(checkbox_action_items("### ACTION ITEMS \r\n- a\r\n\n- b\n"), "### ACTION ITEMS \n- [ ] a\n\n- [ ] b");
}

TEST(MarkdownExport, FileStemFromLocalStartAndTitleSlug) {
  testkit::ScopedEnv tz("TZ", "UTC");
  tzset();
  const auto t = local_2025_03_04_090507();
  EXPECT_EQ(export_file_stem("Q3 Planning: Budget & Roadmap!", t), "20250304-090507-q3-planning-budget-roadmap");
  EXPECT_EQ(export_file_stem("Überblick — état", t), "20250304-090507-berblick-tat");
  EXPECT_EQ(export_file_stem("日本語 !!", t), "20250304-090507-meeting");
  const auto long_stem = export_file_stem("abcdefghij abcdefghij abcdefghij abcdef hij", t);
  EXPECT_EQ(long_stem, "20250304-090507-abcdefghij-abcdefghij-abcdefghij-abcdef");
  {
    testkit::ScopedEnv berlin("TZ", "Europe/Berlin");
    tzset();
    EXPECT_TRUE(export_file_stem("x", t).starts_with("20250304-100507-"));
  }
  tzset();
}

}  // namespace
}  // namespace storage::meetings
