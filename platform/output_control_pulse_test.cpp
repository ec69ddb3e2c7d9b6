// The sound server's output controls against a private PulseAudio server of the test's
// own, whose null sink is the default output.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/output_control.h"
#include "tests/testkit/pulse_server.h"
#include "tests/testkit/testkit.h"

namespace {

// A 16-bit mono WAV of `samples` silent samples at 16 kHz, with the canonical header.
std::vector<std::uint8_t> silent_wav(std::uint32_t samples) {
  std::vector<std::uint8_t> w;
  auto text = [&](const char* s) {
    for (int i = 0; i < 4; ++i) w.push_back(static_cast<std::uint8_t>(s[i]));
  };
  auto u16 = [&](std::uint32_t v) { w.push_back(v & 0xff), w.push_back((v >> 8) & 0xff); };
  auto u32 = [&](std::uint32_t v) { u16(v & 0xffff), u16(v >> 16); };
  text("RIFF"), u32(36 + samples * 2), text("WAVE");
  text("fmt "), u32(16), u16(1), u16(1), u32(16000), u32(32000), u16(2), u16(16);
  text("data"), u32(samples * 2);
  w.resize(w.size() + samples * 2, 0);
  return w;
}

TEST(PulseOutputControl, ReadsAndSetsTheDefaultSinkPlaysAndHearsInputChanges) {
  testkit::PulseServer server;
  if (!testkit::PulseServer::installed()) GTEST_SKIP() << "no PulseAudio server installed";
  ASSERT_TRUE(server.up()) << server.log();

  auto out = platform::sysout::make_pulse_output();
  const auto sink = out->default_output();
  ASSERT_TRUE(sink);
  EXPECT_EQ(out->muted(*sink), false);
  ASSERT_TRUE(out->set_muted(*sink, true));
  EXPECT_EQ(out->muted(*sink), true);
  ASSERT_TRUE(out->set_volume(*sink, 0.25f));
  const auto volume = out->volume(*sink);
  ASSERT_TRUE(volume);
  EXPECT_NEAR(*volume, 0.25f, 0.01f);
  // A sink the server does not have reads as nothing and takes no change.
  EXPECT_EQ(out->muted(*sink + 1000), std::nullopt);
  EXPECT_FALSE(out->set_muted(*sink + 1000, false));

  EXPECT_TRUE(out->play_wav(silent_wav(1600)));

  // Sounds play on the kept connection: while one plays no other client of ours shows
  // up on the server (the listing counts the listing program itself too).
  const auto clients = [&] {
    const auto listed = server.pactl({"list", "short", "clients"}).out;
    return std::count(listed.begin(), listed.end(), '\n');
  };
  const auto before = clients();
  std::atomic<bool> playing{true};
  std::thread player([&] {
    EXPECT_TRUE(out->play_wav(silent_wav(16000)));
    playing = false;
  });
  long most = 0;
  while (playing) most = std::max<long>(most, clients());
  player.join();
  EXPECT_EQ(most, before);

  // A new sink brings a new monitor source: an input-side notice.
  std::atomic<int> source_events{0};
  ASSERT_TRUE(out->watch_input([&](platform::sysout::InputEvent e) {
    if (e == platform::sysout::InputEvent::StreamFormat) ++source_events;
  }));
  const auto loaded = testkit::run_process({"/usr/bin/pactl", "load-module", "module-null-sink", "sink_name=second"},
                                           {{"PULSE_SERVER", server.address()}});
  ASSERT_EQ(loaded.exit_code, 0) << loaded.err;
  EXPECT_TRUE(testkit::eventually([&] { return source_events.load() > 0; }));
  out->unwatch_input();

  // Sinks are found again by their names, which outlast their indexes.
  const auto name = out->output_name(*sink);
  ASSERT_TRUE(name);
  EXPECT_EQ(out->output_named(*name), sink);
  const auto second = out->output_named("second");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *sink);
  EXPECT_EQ(out->output_name(*second), "second");
  EXPECT_EQ(out->output_named("no-such-sink"), std::nullopt);
  EXPECT_EQ(out->output_name(*sink + 1000), std::nullopt);
}

}  // namespace
