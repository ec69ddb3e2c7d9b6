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
#include <optional>
#include <regex>

#include "audio/wav.h"
#include "platform/xvfb_display_testutil.h"
#include "tests/dictation_e2e_testutil.h"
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
    auto env =
        testkit::dictation_e2e::x11_program_env(home.path(), root, platform::test_support::shared_display().name());
    env["MURMEL_FN_KEYSYM"] = "Control_R";
    env["PULSE_SERVER"] = server.address();
    return env;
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
  testkit::dictation_e2e::DeskMicrophone desk;
  ASSERT_EQ(desk.trouble(), "");
  testkit::PulseServer& server = desk.server;
  testkit::PipeSource& mic = desk.mic;
  auto padded = testkit::dictation_e2e::jfk_with_pauses();
  ASSERT_TRUE(padded) << padded.error();
  const std::vector<float>& speech = *padded;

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
      EXPECT_LE(tally.rate(), 0.15) << heard << "\n" << log_of(s.root);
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

// A private sound server whose default source is a pipe, the program started on it, and
// a keyboard to hold its key: what the long-speech takes are said into.
struct SpeakingRig {
  testkit::PulseServer server{false};
  std::optional<testkit::PipeSource> mic;
  Scratch s;
  Keyboard keys;
  std::unique_ptr<testkit::Child> app;
  std::vector<testkit::speech_test::SpeechClip> clips;
  // Empty when all is up, else what is not.
  std::string start() {
    if (!fs::exists(kModel)) return "run scripts/deps.sh: the model is missing";
    auto found = testkit::speech_test::speech_clips(kThirdParty / "speech");
    if (!found) return found.error();
    clips = std::move(*found);
    if (!server.up()) return server.log();
    mic.emplace(server, "desk_mic");
    if (!mic->up() || !server.set_default_source("desk_mic")) return server.log();
    if (keys.d == nullptr) return "no X display for the keyboard";
    app = launch(s, server);
    return "";
  }
};

// Holds Right Ctrl, plays `samples` into the microphone once the take is armed, lets go
// and waits for the take to land.
void hold_and_say(const Scratch& s, Keyboard& keys, testkit::PipeSource& mic, const std::vector<float>& samples) {
  std::vector<float> speech(16000 * 3 / 10, 0.0f);
  speech.insert(speech.end(), samples.begin(), samples.end());
  speech.resize(speech.size() + 16000 * 6 / 10, 0.0f);
  const double seconds = static_cast<double>(speech.size()) / 16000.0;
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
  ASSERT_TRUE(eventually([&] { return count_in_log(s.root, "transcript ok words=") > done_before; },
                         240 * testkit::kBuildSlowdown))
      << log_of(s.root);
}

// A minute and three minutes of real speech held on the key: longer than the model's
// decoder holds in one pass, so each take is decoded in windows cut in its pauses, the
// log shows window n of N, and the whole of each lands in the history.
TEST(PulseDictationE2E, TakesOfAMinuteAndThreeMinutesLandInTheHistoryWhole) {
  if (!testkit::PulseServer::installed()) GTEST_SKIP() << "no PulseAudio server installed";
  SpeakingRig rig;
  ASSERT_EQ(rig.start(), "");
  auto& s = rig.s;
  const auto* clips = &rig.clips;

  std::vector<std::string> said;
  for (const double seconds : {60.0, 180.0}) {
    SCOPED_TRACE(seconds);
    auto take = testkit::speech_test::long_take(*clips, seconds);
    ASSERT_TRUE(take.has_value()) << take.error();
    ASSERT_NO_FATAL_FAILURE(hold_and_say(s, rig.keys, *rig.mic, take->samples));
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
  rig.app->send(SIGTERM);
  EXPECT_EQ(rig.app->wait(30).exit_code, 0);
}

// Two minutes held on the key by someone who stops to think for ten seconds after each
// sentence, and says one sentence twice in a row: every word lands in the history, the
// repeated sentence as often as it was said.
TEST(PulseDictationE2E, ATwoMinuteTakeWithTenSecondPausesLandsWhole) {
  if (!testkit::PulseServer::installed()) GTEST_SKIP() << "no PulseAudio server installed";
  SpeakingRig rig;
  ASSERT_EQ(rig.start(), "");
  auto& s = rig.s;
  const auto* clips = &rig.clips;

  // jfk.wav first, said twice; then the other clips.
  std::vector<testkit::speech_test::SpeechClip> order{clips->front()};
  order.insert(order.end(), clips->begin(), clips->end());
  auto take = testkit::speech_test::paused_take(order, 120.0, {{10.0}});
  ASSERT_TRUE(take.has_value()) << take.error();
  ASSERT_NO_FATAL_FAILURE(hold_and_say(s, rig.keys, *rig.mic, take->samples));

  const auto rows = testkit::dictation_e2e::history_rows(s.root);
  ASSERT_EQ(rows.size(), 1u) << log_of(s.root);
  const std::string heard = rows.front().raw_text;
  testkit::speech_test::WerTally tally;
  tally.add(take->reference, heard);
  std::printf("  two minutes with 10 s pauses: word error rate %.1f %% (%zu of %zu words)\n", 100.0 * tally.rate(),
              tally.errors, tally.ref_words);
  EXPECT_LE(tally.rate(), 0.08) << heard;
  const auto copies = [](const std::string& text) {
    const auto norm = testkit::speech_test::normalise(text);
    std::size_t n = 0;
    for (auto at = norm.find("ask not what your country"); at != std::string::npos;
         at = norm.find("ask not what your country", at + 1))
      ++n;
    return n;
  };
  EXPECT_GE(copies(take->reference), 2u);
  EXPECT_EQ(copies(heard), copies(take->reference)) << heard;
  EXPECT_EQ(log_of(s.root).find("did not decode"), std::string::npos);
  rig.app->send(SIGTERM);
  EXPECT_EQ(rig.app->wait(30).exit_code, 0);
}

}  // namespace
