#include "audio/input_format.h"

#include <gtest/gtest.h>

#include "platform/fake_output_control.h"

namespace audio::input_format {
namespace {

TEST(DeviceChangeMarker, CompactLineWithKeysInAlphabeticalOrder) {
  DeviceChangeMarker m{"A", "B", 123456789, 32000, 48000, 1, 44100, 2, 1, Source::DefaultInputDevice};
  EXPECT_EQ(m.to_json(),
            R"({"from_channels":1,"from_device":"A","from_sample_rate":48000,"host_time":123456789,)"
            R"("kind":"device_change","output_sample_index":32000,"segment_index":1,"source":"default_input_device",)"
            R"("to_channels":2,"to_device":"B","to_sample_rate":44100,"version":1})");
  // Device names are escaped, never spliced into the line.
  m.to_device = "Desk \"USB\"\n";
  EXPECT_NE(m.to_json().find(R"("to_device":"Desk \"USB\"\n")"), std::string::npos);
}

TEST(InputFormatWatch, CountsSegmentsAndIgnoresZeroReadings) {
  InputFormatWatch w{"A", 48000, 1, 0, 16000};
  EXPECT_TRUE(std::holds_alternative<Unchanged>(w.observe({"A", 48000, 1, 5, 0, Source::Watchdog})));

  auto zero = w.observe({"A", 0, 1, 5, 0, Source::StreamFormat});
  ASSERT_TRUE(std::holds_alternative<Ignored>(zero));
  EXPECT_EQ(std::get<Ignored>(zero).reason, "the OS reported a zero rate or channel count");
  EXPECT_EQ(w.sample_rate, 48000u);

  auto first = w.observe({"A", 24000, 1, 7, 800, Source::NominalSampleRate});
  ASSERT_TRUE(std::holds_alternative<Changed>(first));
  const auto& c1 = std::get<Changed>(first);
  EXPECT_EQ(c1.marker.from_device, c1.marker.to_device);
  EXPECT_EQ(c1.marker.segment_index, 1u);
  EXPECT_EQ(c1.marker.from_sample_rate, 48000u);
  EXPECT_DOUBLE_EQ(c1.ratio(), 1.5);

  auto second = w.observe({"B", 44100, 2, 9, 1600, Source::DefaultInputDevice});
  ASSERT_TRUE(std::holds_alternative<Changed>(second));
  const auto& c2 = std::get<Changed>(second);
  EXPECT_EQ(c2.marker.segment_index, 2u);
  EXPECT_EQ(c2.marker.from_sample_rate, 24000u);
  EXPECT_NE(change_line(c2).find("segment 2 opens at output sample 1600, new resample ratio 2.7563"),
            std::string::npos);
}

TEST(InputFormatListeners, NoticesLandInThePendingCellAndMapToSources) {
  auto control = std::make_shared<platform::sysout::FakeOutputControl>();
  set_notice_source(control);
  ASSERT_TRUE(arm_listeners());
  control->notify(platform::sysout::InputEvent::NominalSampleRate);
  EXPECT_EQ(source_of(LAST_EVENT.exchange(0)), Source::NominalSampleRate);
  control->notify(platform::sysout::InputEvent::DefaultInputDevice);
  EXPECT_EQ(source_of(LAST_EVENT.exchange(0)), Source::DefaultInputDevice);
  EXPECT_EQ(source_of(0), Source::Watchdog);
  EXPECT_EQ(source_of(99), Source::Watchdog);
  disarm_listeners();
  EXPECT_FALSE(control->watching());

  control->notices_available = false;
  EXPECT_FALSE(arm_listeners());
  set_notice_source(nullptr);
  EXPECT_FALSE(arm_listeners());
}

}  // namespace
}  // namespace audio::input_format
