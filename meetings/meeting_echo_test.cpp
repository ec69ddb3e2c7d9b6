#include "meetings/meeting_echo.h"

#include <gtest/gtest.h>

#include "base/logging.h"
#include "storage/db.h"
#include "storage/meeting_segments.h"
#include "storage/meetings_store.h"
#include "tests/testkit/testkit.h"

namespace {

using meetings::meeting_echo::ResidueVerdict;
using meetings::meeting_echo::TimedWord;

TEST(EchoWords, FoldKeepsAsciiLettersDigitsAndInnerApostrophes) {
  struct Case {
    const char* text;
    std::vector<std::string> tokens;
    const char* folded;
  } cases[] = {
      {"Don't!", {"don't"}, "don't"},
      {"e-mail", {"e", "mail"}, "email"},
      {"Good.", {"good"}, "good"},
      {"café", {"caf"}, "caf"},
      {"'quoted' rock\xE2\x80\x99n\xE2\x80\x99roll\xE2\x80\x99", {"quoted", "rock'n'roll"}, "quotedrock'n'roll"},
      {"Q3 2024", {"q3", "2024"}, "q32024"},
      {"— ... ’", {}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(meetings::meeting_echo::echo_words(c.text), c.tokens) << c.text;
    EXPECT_EQ(meetings::meeting_echo::fold(c.text), c.folded) << c.text;
  }
  EXPECT_TRUE(meetings::meeting_echo::is_filler("it's"));
  EXPECT_FALSE(meetings::meeting_echo::is_filler("think"));
}

TEST(EchoWords, SpanWordsShareTheSpanEqually) {
  auto words = meetings::meeting_echo::span_words("  one two\tthree\n", 10, 13);
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[1].text, "two");
  EXPECT_DOUBLE_EQ(words[1].start, 11);
  EXPECT_DOUBLE_EQ(words[2].end, 13);
  auto backwards = meetings::meeting_echo::span_words("a b", 5, 4);
  EXPECT_DOUBLE_EQ(backwards[1].start, 5);
  EXPECT_TRUE(meetings::meeting_echo::span_words("", 0, 1).empty());
}

// The far side said "the quarterly numbers look good" from 10 s, a word every 0.5 s.
std::vector<TimedWord> far_side() {
  return meetings::meeting_echo::span_words("the quarterly numbers look good", 10, 12.5);
}

TEST(EchoResidue, VerdictsOfTheMicrophoneAgainstTheFarSide) {
  struct Case {
    const char* name;
    std::vector<TimedWord> mic;
    ResidueVerdict::Kind kind;
    std::vector<std::string> remaining;
  } cases[] = {
      {"filler around residue",
       meetings::meeting_echo::span_words("so the quarterly numbers look good", 9.5, 12.5),
       ResidueVerdict::Kind::AllResidue,
       {}},
      {"residue inside local speech",
       meetings::meeting_echo::span_words("I think the quarterly numbers look good honestly", 9, 13),
       ResidueVerdict::Kind::Mixed,
       {"I", "think", "honestly"}},
      {"two words are no run",
       meetings::meeting_echo::span_words("numbers look", 11, 12),
       ResidueVerdict::Kind::NoResidue,
       {}},
      {"case and punctuation",
       meetings::meeting_echo::span_words("The Quarterly, numbers... Look GOOD.", 10, 12.5),
       ResidueVerdict::Kind::AllResidue,
       {}},
      {"too far apart",
       meetings::meeting_echo::span_words("the quarterly numbers look good", 11.6, 14.1),
       ResidueVerdict::Kind::NoResidue,
       {}},
  };
  for (const auto& c : cases) {
    auto v = meetings::meeting_echo::residue_verdict(c.mic, far_side());
    EXPECT_EQ(v.kind, c.kind) << c.name;
    EXPECT_EQ(v.remaining, c.remaining) << c.name;
  }
  // A word 1.6 s from its twin breaks the run: only "the quarterly" would be left.
  auto mic = meetings::meeting_echo::span_words("the quarterly numbers look good", 10, 12.5);
  mic[2].start = 11 + 1.6;
  EXPECT_TRUE(meetings::meeting_echo::echo_residue_runs(mic, far_side()).empty());
  mic[2].start = 11 + 1.5;
  EXPECT_EQ(meetings::meeting_echo::echo_residue_runs(mic, far_side()),
            (std::vector<meetings::meeting_echo::Run>{{0, 5}}));
  EXPECT_TRUE(meetings::meeting_echo::echo_residue_runs(mic, {}).empty());
}

class EchoResidueStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = storage::db::Database::open(dir_.path() / "store.db");
    ASSERT_TRUE(opened) << opened.error();
    db_ = *opened;
    auto m = storage::db::create_meeting_with_kind(*db_, "Call", "test", storage::meetings::MeetingKind::virtual_);
    ASSERT_TRUE(m) << m.error();
    id_ = m->id;
  }
  void add(std::int64_t track, double start, double end, std::string text) {
    std::vector<storage::meetings::NewMeetingSegment> segs = {{start, end, std::move(text), std::nullopt, track}};
    ASSERT_TRUE(storage::db::append_meeting_segments(*db_, id_, segs));
  }
  std::vector<std::string> texts(bool echo, std::int64_t track) {
    std::vector<std::string> out;
    auto segments = storage::db::segments_with_echo_flag(*db_, id_, echo);
    EXPECT_TRUE(segments) << segments.error();
    for (const auto& s : segments.value_or(std::vector<storage::meetings::MeetingSegment>{}))
      if (s.track == track) out.push_back(s.text);
    return out;
  }

  testkit::TempDir dir_;
  std::shared_ptr<storage::db::Database> db_;
  std::string id_;
};

TEST_F(EchoResidueStore, SuppressesResidueSplitsMixedSegmentsAndKeepsLocalSpeech) {
  add(1, 10, 12.5, "the quarterly numbers look good");
  add(0, 9.5, 12.5, "so the quarterly numbers look good");
  add(1, 40, 42.5, "the quarterly numbers look good");
  add(0, 39, 43, "I think the quarterly numbers look good honestly");
  add(1, 60, 61, "yeah okay");
  add(0, 60, 61, "yeah okay");

  base::logging::ScopedCapture logs;
  auto counts = meetings::meeting_echo::apply_echo_residue(*db_, id_);
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(*counts, (meetings::meeting_echo::ResidueCounts{3, 1, 1}));
  EXPECT_TRUE(logs.contains("meeting_aec residue meeting=" + id_ + " mic_spans=3 dropped=1 mixed=1 sys_words=12"));
  EXPECT_EQ(texts(false, 0), (std::vector<std::string>{"I think honestly", "yeah okay"}));
  EXPECT_EQ(texts(true, 0),
            (std::vector<std::string>{"so the quarterly numbers look good", "the quarterly numbers look good"}));
  EXPECT_EQ(texts(false, 1).size(), 3u);

  // A second pass sees only what is still unmarked, and finds nothing more.
  auto again = meetings::meeting_echo::apply_echo_residue(*db_, id_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (meetings::meeting_echo::ResidueCounts{2, 0, 0}));
}

TEST_F(EchoResidueStore, WithoutSystemSegmentsNothingChanges) {
  add(0, 0, 3, "the quarterly numbers look good");
  base::logging::ScopedCapture logs;
  auto counts = meetings::meeting_echo::apply_echo_residue(*db_, id_);
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (meetings::meeting_echo::ResidueCounts{1, 0, 0}));
  EXPECT_TRUE(logs.contains("sys_words=0"));
  EXPECT_EQ(texts(false, 0).size(), 1u);
}

}  // namespace
