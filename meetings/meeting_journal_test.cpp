#include "meetings/meeting_journal.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/fsutil.h"
#include "base/logging.h"
#include "meetings/meeting_testutil.h"
#include "tests/testkit/testkit.h"

namespace meetings {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::vector<std::int16_t> ramp(std::size_t n, int from) {
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>(from + static_cast<int>(i));
  return v;
}

TEST(MeetingJournal, TwoTracksWriteTheirFilesAndAQueueClosedWithoutStateLeavesPartial) {
  testkit::TempDir dir;
  auto folder = dir / "meetings";
  auto j = MeetingJournal::start_with_depth(folder, 2, 512);
  ASSERT_TRUE(j);
  const std::string jid = j->jid();
  EXPECT_TRUE(std::regex_match(jid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_TRUE(j->locked());

  EXPECT_EQ(j->send_block(0, ramp(3, -1)), MeetingJournal::Queued::sent);
  EXPECT_EQ(j->send_block(1, {32767, -32767}), MeetingJournal::Queued::sent);
  EXPECT_EQ(j->send_block(0, ramp(2, 100)), MeetingJournal::Queued::sent);
  j->index_track(0, {5, 16, 3});
  j->index_track(1, {7, 2, 2});
  j->index_track(2, {9, 9, 9});  // no such track: ignored
  j->hang_up();
  j->hang_up();  // a second hang-up finds nothing to do

  EXPECT_EQ(test::names_in(folder),
            (std::set<std::string>{jid + ".meeting.in_progress.json", jid + ".meeting.lock", jid + ".t0.spill.pcm",
                                   jid + ".t1.spill.pcm", jid + ".index.jsonl", jid + ".t1.index.jsonl"}));
  EXPECT_EQ(*base::fsutil::read_file(folder / (jid + ".t0.spill.pcm")), test::pcm_bytes({-1, 0, 1, 100, 101}));
  EXPECT_EQ(*base::fsutil::read_file(folder / (jid + ".t1.spill.pcm")), test::pcm_bytes({32767, -32767}));
  EXPECT_EQ(*base::fsutil::read_file(folder / (jid + ".index.jsonl")),
            "{\"captured_samples\":16,\"host_ns\":5,\"spilled_samples\":3}\n");
  EXPECT_EQ(*base::fsutil::read_file(folder / (jid + ".t1.index.jsonl")),
            "{\"captured_samples\":2,\"host_ns\":7,\"spilled_samples\":2}\n");

  auto text = *base::fsutil::read_file(folder / (jid + ".meeting.in_progress.json"));
  auto m = json::parse(text);
  EXPECT_EQ(m["state"], "partial");
  EXPECT_EQ(m["kind"], "meeting");
  EXPECT_EQ(m["sample_rate"], 16000);
  EXPECT_EQ(m["version"], 1);
  EXPECT_EQ(m["index"], m["tracks"][0]["index"]);
  EXPECT_EQ(m["index"], (folder / (jid + ".index.jsonl")).string());
  EXPECT_EQ(m["tracks"][1]["spill"], (folder / (jid + ".t1.spill.pcm")).string());
  EXPECT_EQ(m["tracks"][1]["track"], 1);
  EXPECT_TRUE(std::regex_match(m["started_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")));
  // Compact, keys in alphabetical order.
  EXPECT_EQ(text.find("{\"index\":"), 0u);
  EXPECT_LT(text.find("\"kind\""), text.find("\"sample_rate\""));
  EXPECT_LT(text.find("\"state\""), text.find("\"tracks\""));

  j.reset();  // never finalized: discarded, lock file included
  EXPECT_TRUE(test::names_in(folder).empty());
}

TEST(MeetingJournal, FinalizeWritesTracksKeepsIndexesAndRemovesTheRest) {
  testkit::TempDir dir;
  auto j = MeetingJournal::start_with_depth(dir.path(), 2, 512);
  ASSERT_TRUE(j);
  const std::string jid = j->jid();
  for (int b = 0; b < 40; ++b) ASSERT_EQ(j->send_block(0, ramp(400, b)), MeetingJournal::Queued::sent);
  ASSERT_EQ(j->send_block(1, ramp(800, 0)), MeetingJournal::Queued::sent);
  j->index_track(0, {0, 0, 0});
  j->index_track(0, {1'000'000'000, 16000, 16000});
  j->index_track(1, {0, 800, 800});
  EXPECT_EQ(j->dropped(), 0u);
  auto done = j->finalize(JournalState::complete);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->jid, jid);
  EXPECT_EQ(done->state, JournalState::complete);
  EXPECT_EQ(done->track_indices, (std::vector<std::size_t>{0, 1}));
  EXPECT_DOUBLE_EQ(done->seconds, 1.0);
  EXPECT_EQ(test::read_wav_i16(done->tracks[0]).samples.size(), 16000u);
  EXPECT_EQ(test::read_wav_i16(done->tracks[1]).samples, ramp(800, 0));
  EXPECT_EQ(test::names_in(dir.path()), (std::set<std::string>{jid + ".t0.wav", jid + ".t1.wav", jid + ".index.jsonl",
                                                               jid + ".t1.index.jsonl"}));
  j.reset();  // finalized: nothing more is removed
  EXPECT_EQ(test::names_in(dir.path()).size(), 4u);
}

// A writer that could not start its files ends at once; from then on blocks are
// refused and counted, and finalize's blocking send returns instead of waiting.
TEST(MeetingJournal, AfterTheWriterEndedSendsFailAtOnceAndFinalizeLeavesNothingBehind) {
  testkit::TempDir dir;
  testkit::write_text(dir / "taken", "a file where the folder should be");
  base::logging::ScopedCapture logs;
  auto j = MeetingJournal::start_with_depth(dir / "taken", 1, 512);
  ASSERT_TRUE(j);
  EXPECT_FALSE(j->locked());
  EXPECT_TRUE(logs.contains("MV91 meeting journal lock off (dir): "));
  ASSERT_TRUE(testkit::eventually([&] { return logs.contains("MV91 meeting journal off (recovery dir): "); }));
  ASSERT_TRUE(testkit::eventually([&] { return j->send_block(0, ramp(10, 0)) == MeetingJournal::Queued::dropped; }));
  EXPECT_EQ(j->send_block(0, ramp(5, 0)), MeetingJournal::Queued::dropped);
  EXPECT_GE(j->dropped(), 15u);
  EXPECT_FALSE(j->finalize(JournalState::complete));
  EXPECT_TRUE(logs.contains("sample(s) dropped (spliced as silence on finalize)"));
  EXPECT_TRUE(logs.contains("MV91 meeting finalize failed ("));
  EXPECT_EQ(j->send_block(0, ramp(5, 0)), MeetingJournal::Queued::closed);
}

TEST(SilenceSplices, PlannedFromTheIndex) {
  constexpr std::uint64_t s = 1'000'000'000;  // one second in ns
  struct Case {
    const char* name;
    std::vector<IndexRecord> records;
    std::vector<SilenceSplice> want;
  };
  const Case cases[] = {
      {"no records", {}, {}},
      {"missing before the first record", {{0, 16000, 0}}, {{0, 0, 16000}}},
      {"under 16 before the first record is noise", {{0, 15, 0}}, {}},
      {"10 s host gap with 2 s spilled", {{1 * s, 16000, 16000}, {11 * s, 48000, 48000}}, {{1, 16000, 128000}}},
      {"3 h host gap is capped at one hour", {{1 * s, 16000, 16000}, {10'801 * s, 48000, 48000}}, {{1, 16000, 57'600'000}}},
      {"host clock standing still gives no clock splice", {{5 * s, 0, 0}, {5 * s, 32000, 32000}}, {}},
      {"host clock going back gives no clock splice", {{5 * s, 0, 0}, {4 * s, 32000, 32000}}, {}},
      {"15 lost samples are ignored", {{0, 0, 0}, {0, 16015, 16000}}, {}},
      {"16 lost samples are spliced", {{0, 0, 0}, {0, 16016, 16000}}, {{1, 0, 16}}},
      {"a clock gap under 250 ms is ignored", {{0, 0, 0}, {1 * s + 240'000'000, 16000, 16000}}, {}},
      {"the count wins when larger", {{0, 0, 0}, {1 * s, 96000, 16000}}, {{1, 0, 80000}}},
      {"the clock wins when larger",
       {{0, 0, 0}, {10 * s, 16100, 16000}},
       {{1, 0, 144000}}},
      {"splices come out in record order",
       {{0, 16000, 0}, {0, 48000, 32000}, {0, 56000, 32000}},
       {{0, 0, 16000}, {2, 32000, 8000}}},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_silence_splices_indexed(c.records), c.want) << c.name;
}

TEST(JournalQueue, RefusesWhenFullAndStopsEverySendOnceTheReceiverIsGone) {
  JournalQueue q(2);
  EXPECT_EQ(q.try_send(JournalStateMsg{}), JournalQueue::Send::sent);
  EXPECT_EQ(q.try_send(JournalStateMsg{}), JournalQueue::Send::sent);
  EXPECT_EQ(q.try_send(JournalStateMsg{}), JournalQueue::Send::refused);
  std::thread receiver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    q.close_receiver();
  });
  EXPECT_FALSE(q.send(JournalStateMsg{}));  // was waiting for room; released by the receiver going away
  receiver.join();
  EXPECT_EQ(q.try_send(JournalStateMsg{}), JournalQueue::Send::refused);
  q.close_sender();
  EXPECT_EQ(q.try_send(JournalStateMsg{}), JournalQueue::Send::closed);
  JournalMsg m;
  EXPECT_EQ(q.recv_for(m, std::chrono::milliseconds(1)), JournalQueue::Recv::closed);
}

}  // namespace
}  // namespace meetings
