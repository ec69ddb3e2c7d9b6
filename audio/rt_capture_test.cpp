#include "audio/rt_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "audio/meeting_slot.h"
#include "base/logging.h"

namespace audio::record {
namespace {

std::vector<float> drain(RtCapture& cap) {
  std::vector<float> out;
  cap.samples.pop_all(out);
  return out;
}

TEST(RtCaptureCallback, ConvertsEachDeviceFormat) {
  RtCapture cap(48000, 1);
  const std::uint16_t u16[] = {0, 32768, 65535};
  rt_capture_callback_u16(cap, u16, 3, 0);
  EXPECT_THAT(drain(cap), testing::ElementsAre(-1.0f, 0.0f, 32767.0f / 32768.0f));

  const std::int16_t i16[] = {-32768, 0, 16384, 32767};
  rt_capture_callback_i16(cap, i16, 4, 0);
  EXPECT_THAT(drain(cap), testing::ElementsAre(-1.0f, 0.0f, 0.5f, 32767.0f / 32768.0f));

  const float f32[] = {-2.5f, 0.25f, 7.0f};
  rt_capture_callback_f32(cap, f32, 3, 0);
  EXPECT_THAT(drain(cap), testing::ElementsAre(-2.5f, 0.25f, 7.0f));
}

TEST(RtCaptureCallback, ZeroChannelsCountAsOne) {
  RtCapture cap(16000, 0);
  EXPECT_EQ(cap.channels, 1);
  std::vector<float> block(10, 0.1f);
  rt_capture_callback_f32(cap, block.data(), block.size(), 0);
  EXPECT_EQ(cap.frames_accepted.load(), 10u);
}

TEST(RtCaptureCallback, OversizedBlockWritesItsHeadAndCountsTheTail) {
  RtCapture cap(48000, 2);
  std::vector<float> fill(RtCapture::kSampleCapacity - 1000, 0.0f);
  rt_capture_callback_f32(cap, fill.data(), fill.size(), 0);

  std::vector<float> block(3000);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i);
  rt_capture_callback_f32(cap, block.data(), block.size(), 1000);

  EXPECT_EQ(cap.samples.dropped(), 2000u);
  EXPECT_EQ(cap.frames_offered.load(), (fill.size() + 3000) / 2);
  EXPECT_EQ(cap.frames_accepted.load(), (fill.size() + 1000) / 2);
  auto all = drain(cap);
  ASSERT_EQ(all.size(), RtCapture::kSampleCapacity);
  EXPECT_EQ(all.back(), 999.0f);  // the head of the block made it, in order

  std::vector<CaptureStamp> stamps;
  cap.stamps.pop_all(stamps);
  ASSERT_EQ(stamps.size(), 2u);
  EXPECT_EQ(stamps[1].first_frame, fill.size() / 2);
  EXPECT_EQ(stamps[1].frames, 1500u);
  EXPECT_EQ(stamps[1].dropped_frames, 1000u);
  EXPECT_EQ(stamps[1].sample_rate, 48000u);
  EXPECT_EQ(stamps[1].capture_ns, 1000u);

  // A completely full ring takes nothing, but the block still gets its stamp.
  RtCapture full(48000, 1);
  std::vector<float> cap_block(RtCapture::kSampleCapacity, 0.5f);
  rt_capture_callback_f32(full, cap_block.data(), cap_block.size(), 0);
  rt_capture_callback_f32(full, block.data(), 100, 0);
  EXPECT_EQ(full.samples.dropped(), 100u);
  EXPECT_EQ(full.stamps.occupancy(), 2u);
}

TEST(RtCaptureCallback, StampsBeyond512AreCountedWhileSamplesFlow) {
  RtCapture cap(16000, 1);
  float one = 0.5f;
  for (int i = 0; i < 513; ++i) rt_capture_callback_f32(cap, &one, 1, static_cast<std::uint64_t>(i));
  EXPECT_EQ(cap.stamps.dropped(), 1u);
  EXPECT_EQ(cap.stamps.occupancy(), 512u);
  EXPECT_EQ(cap.samples.occupancy(), 513u);
  EXPECT_EQ(cap.samples.dropped(), 0u);
}

struct FakeMeeting : meeting::MeetingCapture {
  std::vector<float> received;
  std::size_t stamps = 0;
  std::uint64_t output = 0;
  std::vector<std::pair<std::uint32_t, std::uint16_t>> retunes;
  void accept_track(std::size_t track, std::span<const float> s, std::span<const CaptureStamp> st) override {
    EXPECT_EQ(track, 0u);
    received.insert(received.end(), s.begin(), s.end());
    stamps += st.size();
  }
  void retune_track(std::size_t track, std::uint32_t rate, std::uint16_t ch) override {
    EXPECT_EQ(track, 0u);
    retunes.emplace_back(rate, ch);
  }
  std::uint64_t mic_output_samples() const override { return output; }
};

struct RecordingSink : DictationSink {
  std::vector<float> got;
  int calls = 0;
  void push_native(std::span<const float> s) override {
    ++calls;
    got.insert(got.end(), s.begin(), s.end());
  }
};

struct RegisteredMeeting {
  std::shared_ptr<FakeMeeting> fake = std::make_shared<FakeMeeting>();
  RegisteredMeeting() { meeting::active_slot::ACTIVE.set(fake); }
  ~RegisteredMeeting() { meeting::active_slot::ACTIVE.clear(); }
};

TEST(FanOutBlock, MeetingGetsTheWholeBlockAndTheTakeItsRange) {
  RegisteredMeeting m;
  const std::vector<float> block = {1, 2, 3, 4, 5, 6};
  const std::vector<CaptureStamp> stamps(2);
  RecordingSink sink;
  fan_out_block(block, stamps, &sink, std::pair<std::size_t, std::size_t>{2, 5});
  EXPECT_EQ(m.fake->received, block);
  EXPECT_EQ(m.fake->stamps, 2u);
  EXPECT_EQ(sink.got, (std::vector<float>{3, 4, 5}));

  RecordingSink whole;
  fan_out_block(block, stamps, &whole, std::nullopt);
  EXPECT_EQ(whole.got, block);
}

TEST(FanOutBlock, WithoutMeetingOrTakeNobodyReceives) {
  RecordingSink sink;
  fan_out_block(std::vector<float>{1, 2}, {}, nullptr, std::nullopt);
  EXPECT_EQ(sink.calls, 0);
  EXPECT_FALSE(active_capture_seconds().has_value());
  base::logging::ScopedCapture logs;
  retune_active_capture(44100, 2);  // nothing registered: nothing happens
  EXPECT_TRUE(logs.records().empty());
}

TEST(MeetingSeam, RetuneAndCapturedSecondsReachTheRegisteredMeeting) {
  RegisteredMeeting m;
  m.fake->output = 24000;
  EXPECT_DOUBLE_EQ(*active_capture_seconds(), 1.5);
  base::logging::ScopedCapture logs;
  retune_active_capture(44100, 2);
  EXPECT_EQ(m.fake->retunes, (std::vector<std::pair<std::uint32_t, std::uint16_t>>{{44100, 2}}));
  EXPECT_TRUE(logs.contains("meeting capture retuned to 44100Hz/2ch after an input format change at 1.5 s captured"));
}

TEST(InputFormatChangeLine, NamesWhatTheChangeTouches) {
  using K = ChangeScope::Kind;
  struct Case {
    ChangeScope scope;
    const char* tail;
  } cases[] = {
      {{K::Meeting, 12.34, 800}, "(meeting capture: 12.3 s captured so far; dictation take: 800 samples, raw fallback "
                                 "now spans two rates)"},
      {{K::Meeting, 5.0, 0}, "(meeting capture: 5.0 s captured so far)"},
      {{K::Dictation, 0, 16000}, "(dictation take: 16000 samples captured so far; raw fallback now spans two rates)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(input_format_change_line(48000, 2, 44100, 1, c.scope),
              std::string("MV92 input format changed mid-capture: 48000Hz/2ch → 44100Hz/1ch ") + c.tail);
}

}  // namespace
}  // namespace audio::record
