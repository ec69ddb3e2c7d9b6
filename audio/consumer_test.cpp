#include "audio/consumer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "audio/audio_testutil.h"
#include "audio/meeting_slot.h"

namespace audio::record {
namespace {

using testing_helpers::sine;

struct CountingMeeting : meeting::MeetingCapture {
  std::size_t samples = 0, stamps = 0;
  void accept_track(std::size_t, std::span<const float> s, std::span<const CaptureStamp> st) override {
    samples += s.size();
    stamps += st.size();
  }
  void retune_track(std::size_t, std::uint32_t, std::uint16_t) override {}
  std::uint64_t mic_output_samples() const override { return 0; }
};

struct Stream {
  std::shared_ptr<RtCapture> capture = std::make_shared<RtCapture>(48000, 2);
  std::shared_ptr<SharedDsp> dsp = std::make_shared<SharedDsp>(48000, 2);
  std::shared_ptr<TakeWindow> window = std::make_shared<TakeWindow>();
  std::atomic<std::uint32_t> level{0};
  std::size_t frames_sent = 0;

  // Delivers `frames` frames of a steady tone through the real-time callback.
  std::vector<float> deliver(std::size_t frames) {
    auto block = sine(48000, 2, frames, 440, 0.5, frames_sent);
    frames_sent += frames;
    rt_capture_callback_f32(*capture, block.data(), block.size(), 0);
    return block;
  }
};

std::span<const float> frames_of(const std::vector<float>& block, std::size_t from, std::size_t to) {
  return std::span<const float>(block).subspan(from * 2, (to - from) * 2);
}

TEST(Consumer, TheTakeGetsExactlyTheFramesInsideItsWindow) {
  Stream s;
  Consumer consumer(s.capture, s.dsp, s.window, s.level);
  StreamDsp expected(48000, 2);

  s.window->start = 100;
  auto first = s.deliver(300);  // frames 0..300 straddle the start
  ASSERT_TRUE(consumer.step());
  expected.push(frames_of(first, 100, 300));

  s.window->end = 450;
  auto second = s.deliver(300);  // frames 300..600 straddle the end
  ASSERT_TRUE(consumer.step());
  expected.push(frames_of(second, 0, 150));

  s.deliver(300);  // after the end: nothing more
  ASSERT_TRUE(consumer.step());
  EXPECT_FALSE(consumer.step());  // ring empty

  EXPECT_EQ(s.dsp->dsp.take().samples, expected.take().samples);
  EXPECT_GT(s.level.load(), 0u);
}

// The key went down while the stream already ran: the arm reaches the worker after
// frames the consumer has already passed on, and the take still starts at the press,
// from what the consumer kept (its last second), and goes on without a gap.
TEST(Consumer, ATakeArmedAfterItsStartGetsTheFramesSinceThenFromTheKeptSecond) {
  struct Case {
    std::uint64_t start;       // the window's start, set after frames 0..60000 were consumed
    std::uint64_t first_kept;  // the first frame the take gets
  };
  // 60000 frames at 48 kHz: the kept second is frames 12000..60000.
  for (const Case c : {Case{40000, 40000}, Case{5000, 12000}, Case{60000, 60000}}) {
    Stream s;
    Consumer consumer(s.capture, s.dsp, s.window, s.level);
    std::vector<float> before;
    for (int i = 0; i < 20; ++i) {  // in blocks, as a device delivers them
      auto b = s.deliver(3000);
      before.insert(before.end(), b.begin(), b.end());
      ASSERT_TRUE(consumer.step());
    }
    EXPECT_EQ(s.dsp->dsp.produced(), 0u);
    s.window->start = c.start;
    auto after = s.deliver(2400);
    ASSERT_TRUE(consumer.step());

    StreamDsp expected(48000, 2);
    expected.push(frames_of(before, c.first_kept, 60000));
    expected.push(after);
    EXPECT_EQ(s.dsp->dsp.take().samples, expected.take().samples) << "window start " << c.start;
  }
}

// A new take is armed while the consumer holds a block it took from the ring before the
// arm: the arm swaps the take's DSP and moves the window's start past that block, in one
// hold of the DSP's lock. The block belongs to the take that ran before, and the new
// take's DSP must not get it, whichever window the consumer read before the arm.
TEST(Consumer, ABlockTakenBeforeANewTakesArmStaysOutOfTheNewTake) {
  Stream s;
  Consumer consumer(s.capture, s.dsp, s.window, s.level);
  s.window->start = 0;  // a take runs
  s.deliver(4800);
  {
    std::unique_lock hold(s.dsp->mu);
    std::thread worker([&] { consumer.step(); });
    ASSERT_TRUE(testing_helpers::wait_until([&] { return s.capture->samples.occupancy() == 0; }));
    // The arm, as the capture worker makes it.
    s.dsp->dsp = StreamDsp(48000, 2);
    s.window->end = TakeWindow::kUnset;
    s.window->start = 4800;
    hold.unlock();
    worker.join();
  }
  EXPECT_EQ(s.dsp->dsp.produced(), 0u) << "the new take got frames heard before its arm";
  auto after = s.deliver(2400);
  ASSERT_TRUE(consumer.step());
  StreamDsp expected(48000, 2);
  expected.push(after);
  EXPECT_EQ(s.dsp->dsp.take().samples, expected.take().samples);
}

TEST(Consumer, ABlockOutsideAnyTakeOrMeetingReachesNobody) {
  Stream s;
  Consumer consumer(s.capture, s.dsp, s.window, s.level);
  s.level = 500;
  s.deliver(480);
  ASSERT_TRUE(consumer.step());
  EXPECT_EQ(s.dsp->dsp.produced(), 0u);
  EXPECT_EQ(s.level.load(), 500u);  // not measured, so not decayed either
}

TEST(Consumer, ARegisteredMeetingGetsEveryBlockAndDrivesTheMeter) {
  Stream s;
  Consumer consumer(s.capture, s.dsp, s.window, s.level);
  auto meeting = std::make_shared<CountingMeeting>();
  meeting::active_slot::ACTIVE.set(meeting);
  s.window->start = 0;
  s.window->end = 480;
  s.deliver(480);
  s.deliver(480);
  ASSERT_TRUE(consumer.step());  // both blocks at once, the take gets the first half
  s.deliver(480);
  ASSERT_TRUE(consumer.step());
  meeting::active_slot::ACTIVE.clear();

  EXPECT_EQ(meeting->samples, 3u * 480 * 2);
  EXPECT_EQ(meeting->stamps, 3u);
  EXPECT_GT(s.level.load(), 0u);
  EXPECT_EQ(s.dsp->dsp.take().samples.size(), 160u);
}

TEST(ConsumerThread, DrainsTheRingBeforeItEnds) {
  Stream s;
  StreamDsp expected(48000, 2);
  s.window->start = 0;
  {
    auto handle = ConsumerHandle::start(s.capture, s.dsp, s.window, s.level, std::chrono::microseconds(200));
    for (int i = 0; i < 50; ++i) expected.push(s.deliver(480));
    // The take ends at the frames written so far; stopping still drains what is queued.
    s.window->end = s.capture->frames_accepted.load();
    handle.stop();
  }
  EXPECT_EQ(s.capture->samples.occupancy(), 0u);
  std::lock_guard lock(s.dsp->mu);
  EXPECT_EQ(s.dsp->dsp.take().samples, expected.take().samples);
}

}  // namespace
}  // namespace audio::record
