#include "meetings/meeting_finalize.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fsutil.h"
#include "base/logging.h"
#include "meetings/meeting_testutil.h"
#include "tests/testkit/testkit.h"

namespace meetings {
namespace {

namespace fs = std::filesystem;
using test::index_lines;
using test::names_in;
using test::pcm_bytes;
using test::write_bytes;
using test::write_marker;

const std::string kJid = "0b7e4c52-3f6a-4d0e-9a51-2c8f1e6d7a90";

std::vector<std::int16_t> ramp(std::size_t n) {
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>(1 + i % 1000);
  return v;
}

// Holds a journal's lock the way a recording process does.
struct HeldLock {
  int fd;
  explicit HeldLock(const fs::path& p) : fd(::open(p.c_str(), O_RDWR | O_CREAT, 0600)) { ::flock(fd, LOCK_EX | LOCK_NB); }
  ~HeldLock() { ::close(fd); }
};

TEST(FinalizeMarker, SplicesGoAtTheirPositionsAndTheRestAfterTheLastSample) {
  testkit::TempDir dir;
  auto marker = write_marker(dir.path(), kJid, 1, "complete");
  write_bytes(dir / (kJid + ".t0.spill.pcm"), pcm_bytes(ramp(32000)));
  write_bytes(dir / (kJid + ".index.jsonl"), index_lines({{0, 16000, 0}, {0, 48000, 32000}, {0, 56000, 32000}}) +
                                                 "not json\n{\"host_ns\":-1,\"captured_samples\":1,\"spilled_samples\":1}\n");
  auto done = finalize_meeting_marker(marker);
  ASSERT_TRUE(done) << done.error();
  ASSERT_TRUE(*done);
  const auto& m = **done;
  EXPECT_EQ(m.jid, kJid);
  EXPECT_EQ(m.spliced_samples, 24000u);
  EXPECT_EQ(m.state, JournalState::partial);  // spliced silence makes it partial
  ASSERT_EQ(m.tracks, std::vector<fs::path>{dir / (kJid + ".t0.wav")});
  auto wav = test::read_wav_i16(m.tracks[0]);
  EXPECT_EQ(wav.rate, 16000);
  EXPECT_EQ(wav.channels, 1);
  ASSERT_EQ(wav.samples.size(), 56000u);
  EXPECT_DOUBLE_EQ(m.seconds, 3.5);
  std::vector<std::int16_t> want(16000, 0);
  auto r = ramp(32000);
  want.insert(want.end(), r.begin(), r.end());
  want.insert(want.end(), 8000, 0);
  EXPECT_EQ(wav.samples, want);
  // Spill and marker are gone; the index stays with the track.
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{kJid + ".t0.wav", kJid + ".index.jsonl"}));
}

TEST(FinalizeMarker, StateSpillLengthsAndOldMarkers) {
  struct Case {
    const char* name;
    std::string state;
    std::size_t spill_bytes;  // of track 0
    std::optional<std::size_t> want_samples;
    JournalState want_state;
  };
  const Case cases[] = {
      {"complete and clean", "complete", 3200, 1600, JournalState::complete},
      {"still recording (a crash) is partial", "recording", 3200, 1600, JournalState::partial},
      {"3 bytes give one sample", "complete", 3, 1, JournalState::complete},
      {"1 byte gives no track", "complete", 1, std::nullopt, JournalState::complete},
      {"an empty spill gives no track", "complete", 0, std::nullopt, JournalState::complete},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    auto marker = write_marker(dir.path(), kJid, 1, c.state);
    write_bytes(dir / (kJid + ".t0.spill.pcm"), pcm_bytes(ramp(c.spill_bytes / 2)) + std::string(c.spill_bytes % 2, 'x'));
    auto done = finalize_meeting_marker(marker);
    ASSERT_TRUE(done) << c.name;
    EXPECT_FALSE(fs::exists(marker)) << c.name;
    EXPECT_FALSE(fs::exists(dir / (kJid + ".t0.spill.pcm"))) << c.name;
    if (!c.want_samples) {
      EXPECT_FALSE(*done) << c.name;
      continue;
    }
    ASSERT_TRUE(*done) << c.name;
    EXPECT_EQ((*done)->state, c.want_state) << c.name;
    EXPECT_EQ(test::read_wav_i16((*done)->tracks[0]).samples.size(), *c.want_samples) << c.name;
  }

  {  // no "tracks": nothing to write; marker, row and tombstone go
    testkit::TempDir dir;
    auto marker = dir / (kJid + ".meeting.in_progress.json");
    write_bytes(marker, R"({"kind":"meeting","state":"complete"})");
    write_bytes(dir / (kJid + ".meeting.row"), "m-1");
    write_bytes(dir / (kJid + ".meeting.deleted"), "m-1");
    auto done = finalize_meeting_marker(marker);
    ASSERT_TRUE(done);
    EXPECT_FALSE(*done);
    EXPECT_TRUE(names_in(dir.path()).empty());
  }
  {  // a marker of the first format, without "index": track 0's index has the marker's stem
    testkit::TempDir dir;
    auto marker = dir / (kJid + ".meeting.in_progress.json");
    write_bytes(marker, nlohmann::json{{"state", "complete"},
                                       {"tracks", {{{"spill", (dir / (kJid + ".t0.spill.pcm")).string()}}}}}
                            .dump());
    write_bytes(dir / (kJid + ".t0.spill.pcm"), pcm_bytes(ramp(100)));
    write_bytes(dir / (kJid + ".meeting.in_progress.index.jsonl"), index_lines({{0, 116, 0}}));
    auto done = finalize_meeting_marker(marker);
    ASSERT_TRUE(done && *done);
    EXPECT_EQ((*done)->spliced_samples, 116u);
    EXPECT_EQ(test::read_wav_i16((*done)->tracks[0]).samples.size(), 216u);
  }
  {  // unreadable and damaged markers keep every file
    testkit::TempDir dir;
    EXPECT_FALSE(finalize_meeting_marker(dir / (kJid + ".meeting.in_progress.json")));
    auto marker = dir / (kJid + ".meeting.in_progress.json");
    write_bytes(marker, "{\"tracks\": [");
    write_bytes(dir / (kJid + ".t0.spill.pcm"), pcm_bytes(ramp(10)));
    EXPECT_FALSE(finalize_meeting_marker(marker));
    EXPECT_EQ(names_in(dir.path()).size(), 2u);
  }
}

TEST(FinalizeMarker, RowAndTombstone) {
  struct Case {
    const char* name;
    std::optional<std::string> row, tombstone;
    std::optional<std::string> want_row;
    bool want_deleted;
  };
  const Case cases[] = {
      {"bound and tombstoned", " m-1\n", "m-1", "m-1", true},
      {"a tombstone naming another row", "m-1", "m-2", "m-1", false},
      {"a tombstone without a row", std::nullopt, "m-1", std::nullopt, false},
      {"a blank row is no row", "  \n", "", std::nullopt, false},
      {"bound, not deleted", "m-1", std::nullopt, "m-1", false},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    auto marker = write_marker(dir.path(), kJid, 1, "complete");
    write_bytes(dir / (kJid + ".t0.spill.pcm"), pcm_bytes(ramp(10)));
    if (c.row) write_bytes(dir / (kJid + ".meeting.row"), *c.row);
    if (c.tombstone) write_bytes(dir / (kJid + ".meeting.deleted"), *c.tombstone);
    auto done = finalize_meeting_marker(marker);
    ASSERT_TRUE(done && *done) << c.name;
    EXPECT_EQ((*done)->row, c.want_row) << c.name;
    EXPECT_EQ((*done)->deleted, c.want_deleted) << c.name;
    EXPECT_FALSE(fs::exists(dir / (kJid + ".meeting.row"))) << c.name;
    EXPECT_FALSE(fs::exists(dir / (kJid + ".meeting.deleted"))) << c.name;
  }
}

// A marker is plain text: a spill or index it names outside this journal's own files
// is never opened or deleted.
TEST(FinalizeMarker, PathsFromTheMarkerStayInsideTheJournal) {
  testkit::TempDir dir;
  auto folder = dir / "meetings";
  fs::create_directories(folder);
  fs::create_directories(dir / "elsewhere");
  auto outside = dir / "elsewhere" / "precious.pcm";
  write_bytes(outside, pcm_bytes(ramp(1000)));
  auto outside_named_like_ours = dir / "elsewhere" / (kJid + ".t1.spill.pcm");
  write_bytes(outside_named_like_ours, pcm_bytes(ramp(1000)));
  auto other_journal = folder / "1f00aa00-0000-4000-8000-000000000000.t0.spill.pcm";
  write_bytes(other_journal, pcm_bytes(ramp(1000)));
  write_bytes(folder / (kJid + ".t1.spill.pcm"), pcm_bytes(ramp(50)));
  auto outside_index = dir / "elsewhere" / "index.jsonl";
  write_bytes(outside_index, index_lines({{0, 99999, 0}}));

  auto marker = folder / (kJid + ".meeting.in_progress.json");
  nlohmann::json m = {{"index", outside_index.string()},
                      {"state", "complete"},
                      {"tracks",
                       {{{"spill", outside.string()}, {"index", outside_index.string()}, {"track", 0}},
                        {{"spill", outside_named_like_ours.string()}, {"index", nullptr}, {"track", 1}},
                        {{"spill", "../meetings/" + other_journal.filename().string()}, {"track", 2}}}}};
  write_bytes(marker, m.dump());
  auto done = finalize_meeting_marker(marker);
  ASSERT_TRUE(done && *done);
  // Only track 1 is used, and only as this journal's own file beside the marker.
  EXPECT_EQ((*done)->track_indices, std::vector<std::size_t>{1});
  EXPECT_EQ(test::read_wav_i16((*done)->tracks[0]).samples.size(), 50u);
  EXPECT_EQ((*done)->spliced_samples, 0u);  // the outside index was not read
  EXPECT_EQ(*base::fsutil::read_file(outside), pcm_bytes(ramp(1000)));
  EXPECT_EQ(*base::fsutil::read_file(outside_named_like_ours), pcm_bytes(ramp(1000)));
  EXPECT_TRUE(fs::exists(other_journal));
  EXPECT_TRUE(fs::exists(outside_index));
  EXPECT_FALSE(fs::exists(folder / (kJid + ".t1.spill.pcm")));
}

TEST(RecoverOrphanedMeetings, FinalizesDeadJournalsAndLeavesLiveOnesAlone) {
  testkit::TempDir dir;
  const std::string live = "aaaaaaaa-0000-4000-8000-000000000001";
  const std::string dead = "bbbbbbbb-0000-4000-8000-000000000002";
  const std::string empty = "cccccccc-0000-4000-8000-000000000003";
  for (const auto& jid : {live, dead, empty}) write_marker(dir.path(), jid, 1);
  write_bytes(dir / (live + ".t0.spill.pcm"), pcm_bytes(ramp(100)));
  write_bytes(dir / (dead + ".t0.spill.pcm"), pcm_bytes(ramp(100)));
  write_bytes(dir / ".meeting.in_progress.json", "{}");  // no journal id: ignored
  write_bytes(dir / "stray.t0.spill.pcm", "ab");            // no marker: left as it is
  HeldLock held(dir / (live + ".meeting.lock"));
  base::logging::ScopedCapture logs;

  auto recovered = recover_orphaned_meetings(dir.path());
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].jid, dead);
  EXPECT_EQ(recovered[0].state, JournalState::partial);
  EXPECT_TRUE(logs.contains("MV91 meeting journal " + (dir / (live + ".meeting.in_progress.json")).string() +
                            " is live in another process — left alone"));
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{live + ".meeting.in_progress.json", live + ".meeting.lock", live + ".t0.spill.pcm",
                                   dead + ".t0.wav", ".meeting.in_progress.json", "stray.t0.spill.pcm"}));
  EXPECT_TRUE(recover_orphaned_meetings(dir / "missing").empty());
}

TEST(RemoveJournalsBoundTo, RemovesDeadJournalsAndTombstonesLiveOnes) {
  testkit::TempDir dir;
  const std::string live = "aaaaaaaa-0000-4000-8000-000000000001";
  const std::string dead = "bbbbbbbb-0000-4000-8000-000000000002";
  const std::string other = "cccccccc-0000-4000-8000-000000000003";
  for (const auto& jid : {live, dead, other}) {
    write_marker(dir.path(), jid, 2);
    write_bytes(dir / (jid + ".t0.spill.pcm"), "xx");
    write_bytes(dir / (jid + ".index.jsonl"), "");
  }
  write_bytes(dir / (live + ".meeting.row"), "m-1");
  write_bytes(dir / (dead + ".meeting.row"), "m-1\n");
  write_bytes(dir / (dead + ".t0.wav"), "old");
  write_bytes(dir / (other + ".meeting.row"), "m-2");
  write_bytes(dir / ".meeting.row", "m-1");
  HeldLock held(dir / (live + ".meeting.lock"));
  base::logging::ScopedCapture logs;

  auto removed = remove_journals_bound_to(dir.path(), "m-1");
  EXPECT_EQ(removed, std::vector<std::string>{dead});
  auto left = names_in(dir.path());
  for (const auto& n : left) EXPECT_NE(n.rfind(dead + ".", 0), 0u) << n;
  EXPECT_TRUE(left.contains(live + ".t0.spill.pcm"));
  EXPECT_TRUE(left.contains(other + ".meeting.row"));
  EXPECT_EQ(*base::fsutil::read_file(dir / (live + ".meeting.deleted")), "m-1");
  EXPECT_TRUE(logs.contains("meeting delete: journal " + live + " is live or unlockable ("));
  EXPECT_TRUE(logs.contains("meeting delete: removed " + (dir / (dead + ".t0.wav")).string()));
  EXPECT_TRUE(remove_journals_bound_to(dir.path(), "").empty());
}

// The recorder is a process of its own: while it runs its journal is live; killed, it
// leaves a journal the next launch finalizes.
TEST(RecoverOrphanedMeetings, AJournalLeftByAKilledRecorderIsRecovered) {
  testkit::TempDir dir;
  auto folder = dir / "meetings";
  fs::create_directories(dir / "out");
  testkit::Child child({MURMEL_MEETING_TEST_RECORDER, folder.string(), "m-7"}, {}, dir / "out");
  // Its output file is the only one in "out"; "ready {jid}" comes once audio is on disk.
  std::string jid;
  auto ready = [&] {
    for (const auto& entry : fs::directory_iterator(dir / "out")) {
      if (entry.path().extension() != ".out") continue;
      auto text = testkit::read_text(entry.path());
      if (auto at = text.find("ready "); at != std::string::npos && text.find('\n', at) != std::string::npos) {
        jid = text.substr(at + 6, 36);
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(testkit::eventually(ready, 30)) << child.err();
  base::logging::ScopedCapture logs;
  auto marker = folder / (jid + ".meeting.in_progress.json");

  EXPECT_TRUE(recover_orphaned_meetings(folder).empty());
  EXPECT_TRUE(logs.contains("MV91 meeting journal " + marker.string() + " is live in another process — left alone"));
  EXPECT_TRUE(remove_journals_bound_to(folder, "m-7").empty());  // live: tombstoned, nothing removed
  EXPECT_TRUE(fs::exists(folder / (jid + ".meeting.deleted")));

  child.send(SIGKILL);
  child.wait();
  auto recovered = recover_orphaned_meetings(folder);
  ASSERT_EQ(recovered.size(), 1u) << testing::PrintToString(names_in(folder));
  const auto& m = recovered[0];
  EXPECT_EQ(m.jid, jid);
  EXPECT_EQ(m.state, JournalState::partial);
  EXPECT_EQ(m.row, "m-7");
  EXPECT_TRUE(m.deleted);
  EXPECT_EQ(m.track_indices, (std::vector<std::size_t>{0, 1}));
  EXPECT_GT(m.seconds, 0.0);
  EXPECT_FALSE(fs::exists(folder / (jid + ".meeting.lock")));
  EXPECT_FALSE(fs::exists(marker));
  for (const auto& t : m.tracks) EXPECT_GT(test::read_wav_i16(t).samples.size(), 0u);
}

}  // namespace
}  // namespace meetings
