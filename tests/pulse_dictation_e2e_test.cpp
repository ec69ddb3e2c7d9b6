// The built program as a user runs it: on a virtual X display, with a private PulseAudio
// server as its sound server whose default source is a virtual microphone playing
// recorded speech, the published Moonshine tiny model as its speech model, and the
// push-to-talk key (Right Ctrl) held with XTest. Beside it lies the lock folder an
// audio library's interrupted start leaves in /dev/shm, which the program never touches.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "audio/wav.h"
#include "platform/xvfb_display.h"
#include "tests/dictation_e2e.h"
#include "tests/real_speech/long_takes.h"
#include "tests/real_speech/word_error_rate.h"
#include "tests/testkit/pulse_server.h"
#include "tests/testkit/testkit.h"

// Last: Xlib defines None, Bool and Status as macros.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

namespace fs = std::filesystem;
using testkit::eventually;

const char* kExe = MURMEL_EXE;
using namespace testkit::dictation_e2e;  // the model, the recording and the seeded data root

std::string log_of(const fs::path& root) { return testkit::read_text(root / "logs" / "murmel.log"); }

// The lock folder an interrupted start of the JACK-probing audio library leaves behind,
// on which that library's later starts wait for ever. Made empty for the test when there
// is none (an empty one stops no other program), and removed again only then.
struct StaleJackLock {
  fs::path dir = fs::path("/dev/shm") / ("jack_db-" + std::to_string(::getuid()));
  bool made = false;
  fs::file_time_type stamp;

  StaleJackLock() {
    std::error_code ec;
    if (!fs::exists(dir, ec)) made = fs::create_directory(dir, ec);
    stamp = fs::last_write_time(dir, ec);
  }
  ~StaleJackLock() {
    std::error_code ec;
    if (made) fs::remove(dir, ec);
  }
  bool untouched() const {
    std::error_code ec;
    return fs::is_directory(dir, ec) && fs::last_write_time(dir, ec) == stamp;
  }
};

// A data root that is onboarded, with the model on disk and chosen, and a catalog naming it.
struct Scratch {
  testkit::TempDir home;
  fs::path root = home / "root";

  Scratch() {
    testkit::dictation_e2e::seed_root(root, home / "catalog.json");
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
  }

  std::map<std::string, std::string> env(const testkit::PulseServer& server) const {
    return {{"HOME", home.path().string()},
            {"XDG_RUNTIME_DIR", (home / "run").string()},
            {"XDG_DATA_HOME", (home / "xdg").string()},
            {"DISPLAY", platform::test_support::shared_display().name()},
            // An X session, whatever session the tests were started from.
            {"XDG_SESSION_TYPE", "x11"},
            {"WAYLAND_DISPLAY", "\x01"},
            {"NO_AT_BRIDGE", "1"},
            {"MURMEL_LOG", "info"},
            {"MURMEL_DATA_DIR", root.string()},
            {"MURMEL_TEST_CATALOG", (home / "catalog.json").string()},
            {"MURMEL_FN_KEYSYM", "Control_R"},
            {"PULSE_SERVER", server.address()},
            // The engine's worker threads wait without spinning: on a machine busy with
            // other work, spinning ones can stretch a decode of seconds to minutes.
            {"OMP_WAIT_POLICY", "passive"}};
  }
};

// Right Ctrl down or up on the test's display.
struct Keyboard {
  Display* d = XOpenDisplay(platform::test_support::shared_display().name().c_str());
  ~Keyboard() {
    if (d) XCloseDisplay(d);
  }
  void right_control(bool down) {
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Control_R), down ? True : False, CurrentTime);
    XSync(d, False);
  }
};

std::optional<long> press_to_capture_ms(const std::string& log) {
  static const std::regex line(R"(capture armed: press→capture_start=(\d+)ms)");
  std::smatch m;
  if (std::regex_search(log, m, line)) return std::stol(m[1]);
  return std::nullopt;
}

// How many log lines hold `needle`; the log is kept across launches.
std::size_t count_in_log(const fs::path& root, std::string_view needle) {
  const auto log = log_of(root);
  std::size_t n = 0;
  for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
  return n;
}

std::size_t armed_count(const fs::path& root) { return count_in_log(root, "capture armed: "); }

// Launches the program and waits until its push-to-talk listener takes key events.
std::unique_ptr<testkit::Child> launch(const Scratch& s, const testkit::PulseServer& server) {
  const std::size_t before = count_in_log(s.root, "hotkeys: PTT key tap → ");
  auto app = std::make_unique<testkit::Child>(std::vector<std::string>{kExe}, s.env(server), s.home.path());
  EXPECT_TRUE(eventually([&] { return count_in_log(s.root, "hotkeys: PTT key tap → ") > before; }, 60)) << app->err();
  return app;
}

TEST(PulseDictationE2E, HeldRightControlRecordsTheDefaultSourceBesideAStaleJackLockAndTheTakeIsDecoded) {
  if (!testkit::PulseServer::installed()) GTEST_SKIP() << "no PulseAudio server installed";
  ASSERT_TRUE(fs::exists(kModel) && fs::exists(kJfk)) << "run scripts/deps.sh: the model or the recording is missing";
  // The program carries no audio library that starts JACK.
  const auto linked = testkit::run_process({"/usr/bin/ldd", kExe});
  ASSERT_EQ(linked.exit_code, 0) << linked.err;
  EXPECT_EQ(linked.out.find("libportaudio"), std::string::npos) << linked.out;
  EXPECT_EQ(linked.out.find("libjack"), std::string::npos) << linked.out;
  StaleJackLock lock;
  ASSERT_TRUE(fs::is_directory(lock.dir));
  testkit::PulseServer server(false);
  ASSERT_TRUE(server.up()) << server.log();
  testkit::PipeSource mic(server, "desk_mic");
  ASSERT_TRUE(mic.up()) << server.log();
  ASSERT_TRUE(server.set_default_source("desk_mic"));
  auto jfk = audio::record::read_wav_16k_mono(kJfk);
  ASSERT_TRUE(jfk) << jfk.error();
  const auto speech = with_pauses(*jfk);

  Scratch s;
  Keyboard keys;
  ASSERT_NE(keys.d, nullptr);
  {
    auto app = launch(s, server);
    keys.right_control(true);
    const bool armed = eventually([&] { return press_to_capture_ms(log_of(s.root)).has_value(); }, 30);
    if (armed) {
      mic.play(speech);
      eventually([&] { return mic.done(); }, 60);
    }
    keys.right_control(false);
    ASSERT_TRUE(armed) << log_of(s.root);
    const auto ms = press_to_capture_ms(log_of(s.root));
    std::printf("  press→capture_start=%ldms\n", *ms);
    ::testing::Test::RecordProperty("press_to_capture_ms", static_cast<int>(*ms));
    EXPECT_NE(log_of(s.root).find("mic device=desk_mic format=f32 rate=16000 ch=1"), std::string::npos);

    // The take is decoded and kept in the history.
    ASSERT_TRUE(eventually(
        [&] {
          const auto log = log_of(s.root);
          return log.find("transcript ok words=") != std::string::npos ||
                 log.find("soft take outcome: ") != std::string::npos ||
                 log.find("rejected take: ") != std::string::npos;
        },
        120))
        << log_of(s.root);
    {
      const auto rows = testkit::dictation_e2e::history_rows(s.root);
      ASSERT_EQ(rows.size(), 1u) << log_of(s.root);
      const std::string heard = rows.at(0).raw_text;
      testkit::speech_test::WerTally tally;
      tally.add(kJfkText, heard);
      std::printf("  heard: %s\n", heard.c_str());
      EXPECT_LE(tally.rate(), 0.15) << heard;
    }
    // The take's latency line, for the figures a person feels.
    const auto log = log_of(s.root);
    if (const auto at = log.find("latency hold_clipboard_ms="); at != std::string::npos)
      std::printf("  %s\n", log.substr(at, log.find('\n', at) - at).c_str());

    app->send(SIGTERM);
    EXPECT_EQ(app->wait(30).exit_code, 0);
  }

  // Killed in the middle of a take: the server drops its stream, and nothing is left
  // behind that a later start waits on: the launch after it arms at once.
  for (const int signal : {SIGKILL, SIGTERM}) {
    auto app = launch(s, server);
    const std::size_t before = armed_count(s.root);
    keys.right_control(true);
    const bool armed = eventually([&] { return armed_count(s.root) > before; }, 30);
    if (signal == SIGKILL) app->send(SIGKILL);  // with the key still held
    keys.right_control(false);
    if (signal == SIGTERM) app->send(SIGTERM);
    app->wait(30);
    ASSERT_TRUE(armed) << log_of(s.root);
  }
  EXPECT_TRUE(eventually([&] {
    const auto clients = server.pactl({"list", "short", "source-outputs"});
    return clients.exit_code == 0 && clients.out.empty();
  })) << "the killed program's record stream is still on the server";
  EXPECT_TRUE(lock.untouched());
}

// A minute and three minutes of real speech held on the key: longer than the model's
// decoder holds in one pass, so each take is decoded in windows cut in its pauses, the
// log shows window n of N, and the whole of each lands in the history.
TEST(PulseDictationE2E, TakesOfAMinuteAndThreeMinutesLandInTheHistoryWhole) {
  if (!testkit::PulseServer::installed()) GTEST_SKIP() << "no PulseAudio server installed";
  ASSERT_TRUE(fs::exists(kModel)) << "run scripts/deps.sh: the model is missing";
  auto clips = testkit::speech_test::speech_clips(kThirdParty / "speech");
  ASSERT_TRUE(clips.has_value()) << clips.error();
  testkit::PulseServer server(false);
  ASSERT_TRUE(server.up()) << server.log();
  testkit::PipeSource mic(server, "desk_mic");
  ASSERT_TRUE(mic.up()) << server.log();
  ASSERT_TRUE(server.set_default_source("desk_mic"));
  Scratch s;
  Keyboard keys;
  ASSERT_NE(keys.d, nullptr);
  auto app = launch(s, server);

  std::vector<std::string> said;
  for (const double seconds : {60.0, 180.0}) {
    SCOPED_TRACE(seconds);
    auto take = testkit::speech_test::long_take(*clips, seconds);
    ASSERT_TRUE(take.has_value()) << take.error();
    std::vector<float> speech(16000 * 3 / 10, 0.0f);
    speech.insert(speech.end(), take->samples.begin(), take->samples.end());
    speech.resize(speech.size() + 16000 * 6 / 10, 0.0f);
    const std::size_t armed_before = armed_count(s.root);
    const std::size_t done_before = count_in_log(s.root, "transcript ok words=");
    keys.right_control(true);
    const bool armed = eventually([&] { return armed_count(s.root) > armed_before; }, 30);
    if (armed) {
      mic.play(speech);
      eventually([&] { return mic.done(); }, seconds + 60);
    }
    keys.right_control(false);
    ASSERT_TRUE(armed) << log_of(s.root);
    ASSERT_TRUE(eventually([&] { return count_in_log(s.root, "transcript ok words=") > done_before; }, 240))
        << log_of(s.root);
    said.push_back(take->reference);
  }
  const auto log = log_of(s.root);
  // Each take's latency line, for the figures a person feels, and what it decoded while it
  // was spoken.
  for (const char* line : {"early decode: ", "latency hold_clipboard_ms="})
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
      std::printf("  %s\n", log.substr(at, log.find('\n', at) - at).c_str());
  EXPECT_NE(log.find("dictation decoded in "), std::string::npos) << log;
  static const std::regex last_window(R"(dictation window (\d+) of \1 decoded)");
  EXPECT_TRUE(std::regex_search(log, last_window)) << log;

  const auto rows = testkit::dictation_e2e::history_rows(s.root);
  ASSERT_EQ(rows.size(), 2u) << log;
  for (std::size_t i = 0; i < 2; ++i) {
    // Newest first.
    const std::string heard = rows.at(1 - i).raw_text;
    testkit::speech_test::WerTally tally;
    tally.add(said[i], heard);
    std::printf("  take %zu: word error rate %.1f %% (%zu of %zu words)\n", i + 1, 100.0 * tally.rate(), tally.errors,
                tally.ref_words);
    // A window lost would cost a fifth of the words or more.
    EXPECT_LE(tally.rate(), 0.08) << heard;
  }
  app->send(SIGTERM);
  EXPECT_EQ(app->wait(30).exit_code, 0);
}

}  // namespace
