#include "storage/meeting_import.h"

#include <gtest/gtest.h>

#include <string>

namespace storage::meeting_import {
namespace {

std::string error_of(std::string_view name, std::string_view content) {
  auto r = parse(name, content);
  return r ? std::string("(parsed)") : r.error().message();
}

std::string not_export(std::string_view why) {
  return "This doesn't look like an Otter export (" + std::string(why) + "). Nothing was imported.";
}

TEST(MeetingImport, RefusalsWithTheirSentences) {
  struct Case {
    const char* name;
    const char* content;
    std::string error;
  };
  const Case cases[] = {
      {"meeting.DOCX", "x",
       "Word files aren't supported yet. In Otter, export the meeting as .txt or .srt and import that."},
      {"notes.pdf", "x", "Murmel can import Otter .txt and .srt files. This one is .pdf."},
      {"dir.v2/README", "x", "Murmel can import Otter .txt and .srt files. This one is .no extension."},
      {"a.txt", "\xEF\xBB\xBF\xEF\xBB\xBF  \n ", "This file is empty."},
      {"a.txt", "Hello there\n\nAna 0:05\nhi", not_export("line 1 has no speaker timestamp")},
      {"a.txt", "Ana 0:05\n\n\nBo 0:07\n", not_export("every turn is empty")},
      {"a.txt", "Ana 0:09\nhi\n\nBo 0:07\nyo", not_export("timestamps go backwards at turn 2")},
      {"a.srt", "x\n00:00:01,000 --> 00:00:02,000\nhi", not_export("cue 1 does not start with a number")},
      {"a.srt", "1\n00:00:01,000 --> 00:00:02,000\nhi\n\n2\nhello", not_export("cue 2 has no start --> end line")},
      {"a.srt", "1\n00:00:01.5 --> 00:00:02,000\nhi", not_export("cue 1 has an unreadable time")},
      {"a.srt", "1\n00:00:03,000 --> 00:00:02,000\nhi", not_export("cue 1 ends before it starts")},
      {"a.srt", "1\n00:00:01,000 --> 00:00:02,000\n", not_export("no subtitle cues found")},
      {"a.srt", "1\n00:00:01,000 --> 48:00:01,000\nhi", not_export("a timestamp (172801s) is past the 48-hour limit")},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.name, c.content), c.error) << c.name << ": " << c.content;
}

TEST(MeetingImport, OtterTextTurnsAndTimes) {
  auto r = parse("/exports/ Weekly sync .TXT",
                 "\xEF\xBB\xBF"
                 "Ana Lopez  0:05\r\nHello  there\r\nall\r\n\r\nBo 12:34\nline\n12:60 is text here\n\n"
                 "1:02:03\nten words are spoken in this very last turn here");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->title, "Weekly sync");
  ASSERT_EQ(r->segments.size(), 3u);
  EXPECT_EQ(r->segments[0].text, "Ana Lopez: Hello  there all");  // lines are trimmed, not collapsed
  EXPECT_EQ(r->segments[0].start_seconds, 5);
  EXPECT_EQ(r->segments[0].end_seconds, 754);
  EXPECT_EQ(r->segments[1].text, "Bo: line 12:60 is text here");
  EXPECT_EQ(r->segments[2].text, "ten words are spoken in this very last turn here");
  EXPECT_EQ(r->segments[2].start_seconds, 3723);
  EXPECT_EQ(r->segments[2].end_seconds, 3727);  // 10 words at 2.5 a second
  EXPECT_EQ(r->duration_seconds, 3722);

  r = parse("b.txt", "Ana 1:2:3\nhi\n\nBo 1:40\nlast turn of ten words that ends four seconds later ok");
  EXPECT_FALSE(r.has_value());  // 100 s is earlier than 3723 s
  r = parse("b.txt", "Ana 1:40\nten words that end four seconds after this turn starts");
  EXPECT_EQ(r->segments[0].end_seconds, 104);
  r = parse("b.txt", "Ana 1:41\nhi");
  EXPECT_EQ(r->segments[0].end_seconds, 102);
  for (const char* bad : {"Ana 12:60\nhi", "Ana 1:234\nhi", "Ana :05\nhi", "Ana 1:2:3:4\nhi"})
    EXPECT_EQ(error_of("c.txt", bad), not_export("line 1 has no speaker timestamp")) << bad;
}

TEST(MeetingImport, SubRipCuesAndTimes) {
  auto r = parse("talk.srt",
                 "1\r\n00:00:01,000 --> 00:00:02,500\r\nAna:  hello there\r\n\r\n"
                 "00:00:03,000 --> 00:00:04,000\nno number\nsecond line\n\n"
                 "3\n00:00:05,000 --> 00:00:06,000\n\n"
                 "4\n00:00:07,000 --> 00:00:08,000\nWell, then: fine");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->segments.size(), 3u);
  EXPECT_EQ(r->segments[0].text, "Ana: hello there");
  EXPECT_EQ(r->segments[0].start_seconds, 1.0);
  EXPECT_EQ(r->segments[0].end_seconds, 2.5);
  EXPECT_EQ(r->segments[1].text, "no number second line");
  EXPECT_EQ(r->segments[2].text, "Well, then: fine");  // a comma makes it no speaker
  EXPECT_EQ(r->title, "talk");

  EXPECT_EQ(parse_srt_time(" 00:75:99,000 "), 4599.0);
  EXPECT_EQ(parse_srt_time("01:02:03.004"), 3723.004);
  for (const char* bad : {"00:00:01.5", "1:02,000", "00:00:01", "a:00:01,000", "00::01,000", "00:00:01,0000"})
    EXPECT_EQ(parse_srt_time(bad), std::nullopt) << bad;
  EXPECT_EQ(title_for("  .srt"), "Imported meeting");
}

}  // namespace
}  // namespace storage::meeting_import
