#include "meetings/meeting_capture.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "audio/rt_capture.h"
#include "base/fsutil.h"
#include "base/logging.h"
#include "meetings/meeting_finalize.h"
#include "meetings/meeting_testutil.h"
#include "tests/testkit/testkit.h"

namespace meetings {
namespace {

namespace fs = std::filesystem;

std::vector<float> tone(std::uint32_t rate, std::uint16_t channels, std::size_t frames, std::size_t first = 0) {
  std::vector<float> v;
  for (std::size_t i = 0; i < frames; ++i) {
    auto x = static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * static_cast<double>(first + i) / rate));
    for (std::uint16_t c = 0; c < channels; ++c) v.push_back(x);
  }
  return v;
}

audio::record::CaptureStamp stamp_at(std::uint64_t frame, std::uint64_t dropped, std::uint32_t rate,
                                     std::uint32_t frames) {
  return {frame * 1'000'000'000ull / rate, frame, dropped, frames, rate};
}

// 480 frames lost at 48 kHz put the expected position 160 samples ahead of what the
// track produced, and finalization restores them as silence.
TEST(MeetingCapture, LostInputFramesAdvanceThePositionAndAreSplicedAtFinalize) {
  testkit::TempDir dir;
  auto capture = MeetingCapture::with_tracks(48000, 2, 1, MeetingJournal::start_with_depth(dir.path(), 1, 512));
  std::uint64_t offered = 0, dropped = 0;
  for (int b = 0; b < 100; ++b) {
    if (b == 50) {  // the ring lost 10 ms here
      offered += 480;
      dropped += 480;
    }
    auto block = tone(48000, 2, 480, offered);
    auto st = stamp_at(offered, dropped, 48000, 480);
    capture->accept_track(0, block, std::span(&st, 1));
    offered += 480;
  }
  auto c = capture->counters(0);
  EXPECT_EQ(c.lost_frames, 480u);
  EXPECT_EQ(c.input_frames, 48000u);
  EXPECT_EQ(c.expected_position, 16160u);
  EXPECT_EQ(c.expected_position - c.produced, 160u);
  EXPECT_EQ(capture->mic_blocks(), 100u);
  EXPECT_EQ(capture->mic_output_samples(), c.produced);

  auto journal = capture->close();
  ASSERT_TRUE(journal);
  EXPECT_FALSE(capture->close());  // the capture keeps no journal
  EXPECT_EQ(capture->mic_output_samples(), 16000u);
  auto done = journal->finalize(JournalState::complete);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->spliced_samples, 160u);
  EXPECT_EQ(done->state, JournalState::partial);
  EXPECT_EQ(test::read_wav_i16(done->tracks[0]).samples.size(), 16160u);
}

TEST(MeetingCapture, RetuningKeepsTheTimelineAndRecordsTheChange) {
  auto capture = MeetingCapture::with_tracks(48000, 2, 2, nullptr);
  for (int b = 0; b < 200; ++b) {  // 96,000 frames
    auto block = tone(48000, 2, 480, static_cast<std::size_t>(b) * 480);
    capture->accept_track(1, block, {});
  }
  capture->retune_track(1, 44100, 1);
  capture->retune_track(7, 8000, 1);  // no such track
  auto c = capture->counters(1);
  EXPECT_EQ(c.position_base, 32000u);
  EXPECT_EQ(c.expected_position, 32000u);
  EXPECT_EQ(c.input_frames, 0u);
  EXPECT_EQ(c.rate, 44100u);
  EXPECT_EQ(c.channels, 1u);
  EXPECT_EQ(c.produced, 32000u);  // the old resampler was drained
  auto retunes = capture->input_retunes();
  ASSERT_EQ(retunes.size(), 1u);
  EXPECT_EQ(to_json(retunes[0]).dump(),
            nlohmann::ordered_json({{"atSeconds", retunes[0].at_seconds},
                                    {"capturedSeconds", 2.0},
                                    {"track", 1},
                                    {"fromRate", 48000},
                                    {"fromChannels", 2},
                                    {"toRate", 44100},
                                    {"toChannels", 1}})
                .dump());
  auto block = tone(44100, 1, 44100);
  capture->accept_track(1, block, {});
  EXPECT_EQ(capture->counters(1).expected_position, 48000u);
  EXPECT_EQ(capture->mic_output_samples(), 0u);  // track 1 never counts as the microphone
  for (int i = 0; i < 70; ++i) capture->retune_track(0, 16000, 1);
  EXPECT_EQ(capture->input_retunes().size(), 64u);  // retunes beyond 64 happen but are not recorded
}

TEST(MeetingCapture, WithoutAJournalBlocksCountAsSpilledAndNothingIsWritten) {
  testkit::TempDir dir;
  auto capture = MeetingCapture::with_tracks(16000, 1, 1, nullptr);
  for (int b = 0; b < 300; ++b) {
    auto block = tone(16000, 1, 160, static_cast<std::size_t>(b) * 160);
    capture->accept_track(0, block, {});
  }
  auto c = capture->counters(0);
  EXPECT_EQ(c.spilled, c.produced);
  EXPECT_EQ(c.produced, 47999u);  // the last sample waits for its right neighbour
  EXPECT_EQ(c.records, 3u);  // the first block, then once per 16,000 samples
  EXPECT_TRUE(capture->track_spill_paths().empty());
  EXPECT_TRUE(capture->bind_row("m-1"));
  EXPECT_FALSE(capture->close());
  EXPECT_TRUE(test::names_in(dir.path()).empty());
}

TEST(MeetingCapture, BindRowAndSpillPathsNameTheJournalsFiles) {
  testkit::TempDir dir;
  auto capture = MeetingCapture::with_tracks(16000, 1, 2, MeetingJournal::start_with_depth(dir.path(), 2, 512));
  auto spills = capture->track_spill_paths();
  ASSERT_EQ(spills.size(), 2u);
  std::string jid = spills[0].filename().string().substr(0, 36);
  EXPECT_EQ(spills[1], dir / (jid + ".t1.spill.pcm"));
  ASSERT_TRUE(capture->bind_row("meeting-42"));
  EXPECT_EQ(*base::fsutil::read_file(dir / (jid + ".meeting.row")), "meeting-42");
  auto block = tone(16000, 1, 16000);
  capture->accept_track(0, block, {});
  auto done = capture->close()->finalize(JournalState::complete);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->row, "meeting-42");
  EXPECT_EQ(done->tracks.size(), 1u);  // track 1 produced nothing
}

TEST(MeetingCapture, TheSlotFansBlocksOutOnlyWhileTheCaptureIsRegistered) {
  auto capture = MeetingCapture::with_tracks(16000, 1, 2, nullptr);
  auto block = tone(16000, 1, 1600);
  meetings::fan_out_tap_block(block, {});
  EXPECT_EQ(capture->counters(1).blocks, 0u);

  auto claim = audio::meeting::active_slot::claim();
  ASSERT_TRUE(claim);
  EXPECT_FALSE(audio::meeting::active_slot::claim());
  EXPECT_EQ(audio::meeting::active_slot::ACTIVE.state(), audio::meeting::SlotState::Claimed);
  ASSERT_TRUE(claim->activate(capture));
  audio::record::fan_out_block(block, {}, nullptr, std::nullopt);
  meetings::fan_out_tap_block(block, {});
  EXPECT_EQ(capture->counters(0).blocks, 1u);
  EXPECT_EQ(capture->counters(1).blocks, 1u);

  auto other = MeetingCapture::with_tracks(16000, 1, 2, nullptr);
  EXPECT_FALSE(deregister_capture(other));
  EXPECT_TRUE(deregister_capture(capture));
  EXPECT_FALSE(deregister_capture(capture));
  EXPECT_EQ(audio::meeting::active_slot::ACTIVE.state(), audio::meeting::SlotState::Idle);
  meetings::fan_out_tap_block(block, {});
  EXPECT_EQ(capture->counters(1).blocks, 1u);

  {  // a start that fails after claiming gives the slot back
    auto failed = audio::meeting::active_slot::claim();
    ASSERT_TRUE(failed);
  }
  EXPECT_EQ(audio::meeting::active_slot::ACTIVE.state(), audio::meeting::SlotState::Idle);
}

TEST(MeetingCapture, ANonFiniteBlockResetsTheFilterInsteadOfPoisoningTheTrack) {
  testkit::TempDir dir;
  auto capture = MeetingCapture::with_tracks(16000, 1, 1, MeetingJournal::start_with_depth(dir.path(), 1, 512));
  std::vector<float> bad(160, std::numeric_limits<float>::infinity());
  capture->accept_track(0, bad, {});
  auto good = tone(16000, 1, 16000);
  capture->accept_track(0, good, {});
  auto done = capture->close()->finalize(JournalState::complete);
  ASSERT_TRUE(done);
  auto wav = test::read_wav_i16(done->tracks[0]).samples;
  ASSERT_EQ(wav.size(), 16160u);
  int peak = 0;
  for (std::size_t i = 1000; i < wav.size(); ++i) peak = std::max(peak, std::abs(int{wav[i]}));
  EXPECT_GT(peak, 10000);  // the tone after the bad block is still there
}

std::vector<IndexRecord> steady_records(double rate, int seconds, std::uint64_t host0 = 0) {
  std::vector<IndexRecord> r;
  for (int i = 0; i <= seconds; ++i) {
    auto captured = static_cast<std::uint64_t>(rate * i);
    r.push_back({host0 + static_cast<std::uint64_t>(i) * 1'000'000'000ull, captured, captured});
  }
  return r;
}

TEST(MeasureTrueRate, FromTheIndexAgainstTheHostClock) {
  base::logging::ScopedCapture logs;
  EXPECT_FALSE(measure_true_rate(0, steady_records(16000, 9)));
  EXPECT_FALSE(measure_true_rate(0, {}));

  auto fast = measure_true_rate(1, steady_records(16008, 600));
  ASSERT_TRUE(fast);
  EXPECT_NEAR(fast->ppm, 500.0, 1e-6);
  EXPECT_NEAR(fast->drift_at_cap_ms, 5400.0, 1e-6);
  EXPECT_NEAR(fast->span_seconds, 600.0, 1e-9);
  EXPECT_LT(fast->ppm_uncertainty, 500.0);
  EXPECT_TRUE(fast->flagged);
  EXPECT_EQ(fast->intervals, 600u);
  EXPECT_EQ(fast->segments, 1u);
  EXPECT_TRUE(logs.contains("MV107/OS-2: track 1 measured 16008.000 Hz against a nominal 16000 Hz (+500.0 ppm"));

  auto exact = measure_true_rate(0, steady_records(16000, 20));
  ASSERT_TRUE(exact);
  EXPECT_FALSE(exact->flagged);
  EXPECT_EQ(to_json(*exact).begin().key(), "track");

  // The host clock jumps backwards: a new segment; an interval that did not deliver
  // (captured far from the wall clock) is skipped.
  auto records = steady_records(16000, 12);
  auto later = steady_records(16000, 12, 1'000);
  for (auto& r : later) r.captured_samples += 500'000, r.spilled_samples += 500'000;
  records.insert(records.end(), later.begin(), later.end());
  records.push_back({records.back().host_ns + 1'000'000'000ull, records.back().captured_samples + 100, 0});
  auto split = measure_true_rate(0, records);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->segments, 2u);
  EXPECT_EQ(split->intervals, 24u);
  EXPECT_EQ(split->intervals_skipped, 1u);
  EXPECT_NEAR(split->span_seconds, 24.0, 1e-9);
}

}  // namespace
}  // namespace meetings
