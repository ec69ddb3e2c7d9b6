// What the person reads about this desktop, whole, for each kind of session: an X
// session with and without a compositing manager, sway, a headless session, no sound
// server, and a sound server with no microphone. The permission rows and their summary,
// the microphone's word (which picks the first run's row) and the hotkey table's rows
// are made from the session record and a real sound server of the test's own.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hotkeys/binding_table.h"
#include "permissions/report.h"
#include "platform/fake_privacy_probes.h"
#include "platform/privacy_probes.h"
#include "platform/session.h"
#include "platform/session_desktop.h"
#include "tests/testkit/pulse_server.h"
#include "tests/testkit/testkit.h"

namespace {

using hotkeys::hotkey_table::RegistrationStatus;

// The desktop's grants scripted, the microphone asked of the sound server for real.
class RealMicrophone final : public platform::FakePrivacyProbes {
 public:
  platform::MicAccess microphone() override { return real_->microphone(); }
  bool input_device_present() override { return real_->input_device_present(); }
  bool system_audio_readable() override { return real_->system_audio_readable(); }

 private:
  std::shared_ptr<platform::PrivacyProbes> real_ = platform::make_desktop_privacy_probes();
};

enum class Sound { None, NoSource, Microphone };

struct Session {
  std::string name;
  std::map<std::string, std::string> env;
  bool virtual_keyboard = false;
  Sound sound = Sound::Microphone;
};

platform::EnvReader env_of(const std::map<std::string, std::string>& vars) {
  return [vars](std::string_view k) -> std::optional<std::string> {
    auto it = vars.find(std::string(k));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Every text of one session, in a fixed order, each with what it is.
std::vector<std::string> texts_of(const Session& c) {
  const auto session = platform::classify_session(env_of(c.env), {}, c.virtual_keyboard);
  platform::install_session_words(session);
  auto desktop = std::make_shared<RealMicrophone>();
  // Keys reach the program through whatever the session has; on sway nothing has been
  // bound through it yet.
  auto probes = platform::make_session_probes(
      desktop, session, [] { return false; }, nullptr);

  testkit::TempDir dir;
  permissions::perm_truth::LedgerStore ledger(dir / "ledger.json");
  const auto report = permissions::report(*probes, true, ledger);
  std::vector<std::string> out;
  out.push_back(fmt::format("session: {}", platform::describe(session)));
  out.push_back(fmt::format("microphone: {}", report.microphone_status));
  for (const auto& g : report.grants)
    out.push_back(fmt::format("grant {} [{}]: {}", g.label, permissions::perm_probe::json_word(g.status), g.detail));
  out.push_back(fmt::format("summary: {}", report.summary));

  hotkeys::hotkey_table::TableInputs in;
  in.fn_tap = hotkeys::FnTapStatus::armed_no_delivery();
  in.keys = session.keys;
  in.input_monitoring = probes->listen_events();
  in.hotkey_label = "Right Ctrl";
  in.dictate_label = "Ctrl+Alt+Super+Space";
  in.cancel_label = "Esc";
  in.meeting_label = "Ctrl+Super+M";
  in.dictate_status =
      session.keys == platform::KeyMechanism::CommandLine ? RegistrationStatus{} : RegistrationStatus::registered();
  for (const auto& row : hotkeys::hotkey_table::binding_table(in))
    out.push_back(fmt::format("hotkey {} = {}: {}", row.title, row.key, row.chip));
  out.push_back(fmt::format("keys: {}", platform::keys_mechanism_line(session)));
  return out;
}

// An X session: what the sound server answered decides the microphone row and the
// summary; the rest reads the same.
std::vector<std::string> x11_texts(const std::string& mic_word, const std::string& mic_row,
                                   const std::string& summary) {
  return {
      "session: session=X11 desktop=unknown portal=no global_shortcuts=v0 remote_desktop=v0 keys=X11 key "
      "grabs paste=XTest",
      "microphone: " + mic_word,
      "grant Microphone " + mic_row,
      "grant Accessibility [authorized]: The accessibility bus answers — Murmel can see which field has "
      "the focus.",
      "grant Hold key [authorized]: Murmel's key listener is accepted — hold Right Ctrl to dictate.",
      "grant System audio (meetings) [unknown]: System audio recording has not been tried yet. Run the "
      "meeting setup step when you want it; the sound server is checked once, and only then.",
      "summary: " + summary,
      "hotkey Dictate (hold) = Right Ctrl: Ready",
      "hotkey Hands-free = double-tap Right Ctrl: Ready",
      "hotkey Dictate (toggle) = Ctrl+Alt+Super+Space: Works",
      "hotkey Cancel take = Esc: Active during a take",
      "hotkey Record meeting = Ctrl+Super+M: Not started",
      "hotkey Hands-free (toggle) = Ctrl+Super+H: Not started",
      "hotkey Copy last transcript = Ctrl+Super+C: Not started",
      "hotkey Open Scratchpad = Ctrl+Super+J: Not started",
      "keys: Keys: X11 key grabs (X11).",
  };
}

// Off the X server the hold key comes through the desktop's own bindings: the session's
// own rows, then the hotkey table, then its keys line.
std::vector<std::string> off_x11_texts(std::vector<std::string> head, const std::string& keys) {
  const std::vector<std::string> bound_by_the_desktop = {
      "hotkey Dictate (hold) = Right Ctrl: Bind it in your desktop's keyboard shortcuts to run murmel "
      "--ptt press / release (the lines are below), then press it once",
      "hotkey Hands-free = double-tap Right Ctrl: Bind it in your desktop's keyboard shortcuts to run "
      "murmel --ptt press / release (the lines are below), then press it once",
      "hotkey Dictate (toggle) = Ctrl+Alt+Super+Space: Not started",
      "hotkey Cancel take = Esc: Active during a take",
      "hotkey Record meeting = Ctrl+Super+M: Not started",
      "hotkey Hands-free (toggle) = Ctrl+Super+H: Not started",
      "hotkey Copy last transcript = Ctrl+Super+C: Not started",
      "hotkey Open Scratchpad = Ctrl+Super+J: Not started",
  };
  head.insert(head.end(), bound_by_the_desktop.begin(), bound_by_the_desktop.end());
  head.push_back(keys);
  return head;
}

const std::string kNoAudioYet =
    "grant System audio (meetings) [unknown]: System audio recording has not been tried yet. Run the meeting "
    "setup step when you want it; the sound server is checked once, and only then.";

std::vector<std::string> sway_texts() {
  return off_x11_texts(
      {"session: session=Wayland desktop=sway portal=no global_shortcuts=v0 remote_desktop=v0 keys=desktop "
       "key bindings (murmel --ptt) paste=compositor virtual keyboard",
       "microphone: authorized", "grant Microphone [authorized]: The sound server offers a microphone to Murmel.",
       "grant Accessibility [authorized]: The accessibility bus answers — Murmel can see which field has "
       "the focus.",
       "grant Hold key [unknown]: No key has reached Murmel yet: sway has no shortcut service for Murmel "
       "(the desktop portal's GlobalShortcuts is missing): keys reach it only through a key binding that "
       "runs murmel --ptt. Press Right Ctrl once to check.",
       kNoAudioYet, "summary: All critical permissions look good for Murmel."},
      "keys: Keys: desktop key bindings (murmel --ptt) (Wayland). Missing: the desktop portal's "
      "GlobalShortcuts.");
}

std::vector<std::string> headless_texts() {
  return off_x11_texts(
      {"session: session=no display desktop=unknown portal=no global_shortcuts=v0 remote_desktop=v0 "
       "keys=desktop key bindings (murmel --ptt) paste=copy only",
       "microphone: authorized", "grant Microphone [authorized]: The sound server offers a microphone to Murmel.",
       "grant Accessibility [authorized]: This desktop offers Murmel no way to type into other applications "
       "(the desktop portal's RemoteDesktop is missing), so each transcript is copied and waits on the "
       "clipboard: paste it with Ctrl+V.",
       "grant Hold key [unknown]: No key has reached Murmel yet: this desktop has no shortcut service for "
       "Murmel (the desktop portal's GlobalShortcuts is missing): keys reach it only through a key binding "
       "that runs murmel --ptt. Press Right Ctrl once to check.",
       kNoAudioYet, "summary: All critical permissions look good for Murmel."},
      "keys: Keys: desktop key bindings (murmel --ptt) (no display).");
}

struct SessionCase {
  Session session;
  std::vector<std::string> expected;
};

std::vector<SessionCase> session_cases() {
  const std::map<std::string, std::string> x11 = {{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "x11"}};
  const std::map<std::string, std::string> sway = {{"WAYLAND_DISPLAY", "wayland-1"}, {"SWAYSOCK", "/run/sway.sock"}};
  const auto x11_ready = x11_texts("authorized", "[authorized]: The sound server offers a microphone to Murmel.",
                                   "All critical permissions look good for Murmel.");
  const std::string no_server =
      "No sound server answers, so Murmel has nothing to record from. Start PipeWire's pulse server or PulseAudio "
      "(systemctl --user start pipewire-pulse, or pulseaudio --start), then try again.";
  const std::string no_source =
      "The sound server has no microphone — none is plugged in, or only the speakers' monitor is offered. Plug one "
      "in, or choose one as the input in your desktop's Sound settings (or in pavucontrol).";
  return {
      {{"X11, no compositor", x11, false, Sound::Microphone}, x11_ready},
      // A compositing manager changes how the pill is drawn, nothing that is said.
      {{"X11 with xcompmgr", x11, false, Sound::Microphone}, x11_ready},
      {{"sway", sway, true, Sound::Microphone}, sway_texts()},
      {{"headless", {}, false, Sound::Microphone}, headless_texts()},
      {{"X11, no sound server", x11, false, Sound::None}, x11_texts("no_server", "[denied]: " + no_server, no_server)},
      {{"X11, sound server without a microphone", x11, false, Sound::NoSource},
       x11_texts("no_source", "[denied]: " + no_source, no_source)},
  };
}

TEST(SessionTexts, EachSessionSaysWhatItHasInItsOwnWords) {
  if (!testkit::PulseServer::installed()) GTEST_SKIP() << "no PulseAudio server installed";
  testkit::TempDir no_programs;
  // No settings program: the advice says where to go in words.
  testkit::ScopedEnv path("PATH", no_programs.path().c_str());
  testkit::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  const auto words_before = platform::session_words();
  for (const auto& [c, expected] : session_cases()) {
    std::optional<testkit::ScopedEnv> nowhere;
    std::optional<testkit::PulseServer> server;
    std::optional<testkit::PipeSource> mic;
    testkit::TempDir dir;
    if (c.sound == Sound::None) {
      nowhere.emplace("PULSE_SERVER", ("unix:" + (dir / "no-server").string()).c_str());
    } else {
      server.emplace();
      ASSERT_TRUE(server->up()) << server->log();
      if (c.sound == Sound::Microphone) {
        mic.emplace(*server, "desk_mic");
        ASSERT_TRUE(mic->up()) << server->log();
        ASSERT_TRUE(server->set_default_source("desk_mic"));
      }
    }
    const auto got = texts_of(c);
    EXPECT_EQ(got, expected) << c.name << ":\n" << fmt::format("{}", fmt::join(got, "\n"));
  }
  platform::install_session_words(words_before);
}

}  // namespace
