// The desktop's real answers: an X server of the test's own and a session bus that can
// start the accessibility bus, and then neither.
#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>

#include "permissions/perm_probe.h"
#include "permissions/report.h"
#include "platform/privacy_probes.h"
#include "platform/xvfb_display_testutil.h"
#include "tests/testkit/pulse_server.h"
#include "tests/testkit/testkit.h"

namespace {

using permissions::perm_probe::ProbeState;

std::string bus_address(const std::filesystem::path& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".out") {
      auto text = testkit::read_text(e.path());
      if (auto nl = text.find('\n'); nl != std::string::npos) return text.substr(0, nl);
    }
  return {};
}

permissions::perm_probe::ProbeReport probe_desktop() {
  auto probes = platform::make_desktop_privacy_probes();
  testkit::TempDir ledger_dir;
  permissions::perm_truth::LedgerStore ledger(ledger_dir / "l.json");
  return permissions::perm_probe::probe_all(*probes, ledger);
}

TEST(DesktopProbes, GrantedWithAnXServerAndAnAccessibilityBus) {
  platform::test_support::XvfbDisplay display;
  testkit::ScopedEnv keep_display("DISPLAY", display.name().c_str());
  testkit::TempDir dir;
  // The bus listens inside the test's folder: it is killed outright at the end, which
  // leaves its socket behind, and the folder takes the socket with it.
  testkit::Child bus({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1",
                      "--address=unix:tmpdir=" + dir.path().string()},
                     {}, dir.path());
  std::string address;
  ASSERT_TRUE(testkit::eventually([&] { return !(address = bus_address(dir.path())).empty(); }, 20));
  testkit::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", address.c_str());

  const auto r = probe_desktop();
  EXPECT_EQ(r.accessibility.state, ProbeState::Granted);
  EXPECT_EQ(r.listen_event.state, ProbeState::Granted);
  EXPECT_EQ(r.post_event.state, ProbeState::Granted);
}

TEST(DesktopProbes, DeniedWithoutEither) {
  testkit::ScopedEnv no_display("DISPLAY", nullptr);
  testkit::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  const auto r = probe_desktop();
  EXPECT_EQ(r.accessibility.state, ProbeState::Denied);
  EXPECT_EQ(r.listen_event.state, ProbeState::Denied);
  EXPECT_EQ(r.post_event.state, ProbeState::Denied);
}

TEST(DesktopProbes, AnAbsentSoundServerIsItsOwnAnswerNeitherARefusalNorAGrant) {
  // No server at this address: nothing refuses us, nothing offers a microphone, and no
  // monitor can be read.
  testkit::TempDir dir;
  const std::string server = "unix:" + (dir / "no-server").string();
  testkit::ScopedEnv pulse("PULSE_SERVER", server.c_str());
  auto probes = platform::make_desktop_privacy_probes();
  EXPECT_EQ(probes->microphone(), platform::MicAccess::NoServer);
  EXPECT_FALSE(probes->system_audio_readable());
}

// The microphone row asks the sound server for a default source: without a server, or
// with only a monitor of the speakers, there is no input device; a real source is one.
TEST(DesktopProbes, TheMicrophoneRowAsksTheSoundServerForAnInputDevice) {
  const auto microphone_row = [] {
    auto probes = platform::make_desktop_privacy_probes();
    testkit::TempDir dir;
    permissions::perm_truth::LedgerStore ledger(dir / "l.json");
    const auto r = permissions::report(*probes, true, ledger);
    for (const auto& g : r.grants)
      if (g.key == "microphone") return std::tuple{r.microphone, r.microphone_status, g.detail};
    return std::tuple{r.microphone, r.microphone_status, std::string("no microphone row")};
  };
  using Row = std::tuple<bool, std::string, std::string>;
  {
    testkit::TempDir dir;
    const std::string nowhere = "unix:" + (dir / "no-server").string();
    testkit::ScopedEnv pulse("PULSE_SERVER", nowhere.c_str());
    EXPECT_EQ(microphone_row(),
              Row(false, "no_server",
                  "No sound server answers, so Murmel has nothing to record from. Start PipeWire's pulse server or "
                  "PulseAudio (systemctl --user start pipewire-pulse, or pulseaudio --start), then try again."));
  }
  testkit::PulseServer server;
  if (!testkit::PulseServer::installed()) GTEST_SKIP() << "no PulseAudio server installed";
  ASSERT_TRUE(server.up()) << server.log();
  // Only the null sink's monitor: it hears the speakers, not the person.
  EXPECT_EQ(microphone_row(),
            Row(false, "no_source",
                "The sound server has no microphone — none is plugged in, or only the speakers' monitor is offered. "
                "Plug one in, or choose one as the input in your desktop's Sound settings (or in pavucontrol)."));
  testkit::PipeSource mic(server, "desk_mic");
  ASSERT_TRUE(mic.up());
  ASSERT_TRUE(server.set_default_source("desk_mic"));
  EXPECT_EQ(microphone_row(), Row(true, "authorized", "The sound server offers a microphone to Murmel."));
}

}  // namespace
