// Typing as keys on an X display run by openbox, into an xterm and a GTK editor that
// read their events only after the typing is over (stopped with SIGSTOP while it runs,
// as a program busy elsewhere would be): capitals, punctuation on Shift and characters
// no key has all arrive, and the keyboard's own keys are as they were.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "platform/accessibility.h"
#include "platform/pasteboard.h"
#include "platform/xvfb_display_testutil.h"
#include "tests/testkit/testkit.h"

// Last: Xlib defines None, Bool and Status as macros.
#include <X11/Xlib.h>

namespace {

namespace fs = std::filesystem;
using testkit::eventually;

bool installed(const char* program) {
  return testkit::run_process({"/bin/sh", "-c", std::string("command -v ") + program}).exit_code == 0;
}

// The display's keys as a client reads them: the keysyms of each key.
using KeyRows = std::vector<std::vector<KeySym>>;

KeyRows key_rows(Display* d) {
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(d, &min, &max);
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
  KeyRows rows(static_cast<std::size_t>(max + 1));
  for (int code = min; code <= max; ++code) {
    auto& row = rows[static_cast<std::size_t>(code)];
    for (int i = 0; i < per; ++i) {
      const KeySym s = map[(code - min) * per + i];
      if (s != NoSymbol) row.push_back(s);
    }
  }
  XFree(map);
  return rows;
}

std::size_t empty_keys(const KeyRows& rows) {
  std::size_t n = 0;
  for (std::size_t code = 8; code < rows.size(); ++code) n += rows[code].empty();
  return n;
}

// The keys that held something before and hold something else now.
std::vector<int> changed_own_keys(const KeyRows& before, const KeyRows& now) {
  std::vector<int> out;
  for (std::size_t code = 0; code < before.size(); ++code)
    if (!before[code].empty() && now[code] != before[code]) out.push_back(static_cast<int>(code));
  return out;
}

// Whether any key is down (a Shift left held would be).
bool any_key_down(Display* d) {
  char keys[32];
  XQueryKeymap(d, keys);
  for (char k : keys)
    if (k) return true;
  return false;
}

// `count` distinct characters from the CJK block starting at `from`, which no keyboard
// layout here has a key for.
std::string cjk(char32_t from, int count) {
  std::string out;
  for (char32_t c = from; c < from + static_cast<char32_t>(count); ++c) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
  return out;
}

// An X display with openbox on it, and the programs the tests type into.
struct Desk {
  testkit::TempDir home;
  Display* d = nullptr;
  std::unique_ptr<testkit::Child> wm;
  std::shared_ptr<platform::FrontmostApp> front = platform::make_x11_frontmost();
  std::string missing;

  Desk() {
    for (const char* p : {"openbox", "xterm"})
      if (!installed(p)) missing += std::string(missing.empty() ? "" : ", ") + p + " is not installed";
    if (!missing.empty()) return;
    d = XOpenDisplay(platform::test_support::shared_display().name().c_str());
    if (!d) {
      missing = "no X display";
      return;
    }
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    wm = std::make_unique<testkit::Child>(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"}, env(),
                                          place("openbox"));
    // A window mapped before the window manager runs is not given the focus.
    const Atom manager = XInternAtom(d, "WM_S0", False);
    if (!eventually([&] { return XGetSelectionOwner(d, manager) != 0; }, 30)) missing = "openbox did not start";
  }
  ~Desk() {
    wm.reset();
    if (d) XCloseDisplay(d);
  }

  std::map<std::string, std::string> env() const {
    return {{"DISPLAY", platform::test_support::shared_display().name()},
            {"HOME", home.path().string()},
            {"XDG_RUNTIME_DIR", (home / "run").string()},
            {"NO_AT_BRIDGE", "1"},
            {"LC_ALL", "C.UTF-8"}};
  }
  fs::path place(const std::string& name) const {
    const auto dir = home / ("out-" + name);
    fs::create_directories(dir);
    return dir;
  }
  bool in_front(const std::string& window_class) {
    auto info = front->frontmost();
    return info && info->app_id == window_class;
  }
};

// A program that takes typed text, and how to read back what it got.
struct Target {
  std::string name;
  std::vector<std::string> argv;
  std::string window_class;
  fs::path out;
  // Whether the program is ready to take keys.
  std::function<bool()> ready;
  // What the program holds once it has read `typed`; an xterm's line needs its Return.
  std::function<std::string(platform::KeySynth&, testkit::Child&, const std::string& typed)> read_back;
};

Target xterm(const Desk& desk) {
  const auto out = desk.home / "xterm.txt";
  return {"xterm",
          {"/usr/bin/xterm", "-e", "sh", "-c", "IFS= read -r line; printf %s \"$line\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"",
           out.string()},
          "XTerm",
          out,
          [] { return true; },
          [out](platform::KeySynth& keys, testkit::Child&, const std::string&) {
            EXPECT_TRUE(keys.type_text("\n"));
            eventually([&] { return fs::exists(out); }, 30);
            return testkit::read_text(out);
          }};
}

Target editor(const Desk& desk) {
  const auto out = desk.home / "editor.txt";
  return {"GTK editor",
          {TEXT_VIEW_FIXTURE, out.string()},
          "Murmel_text_view_fixture",
          out,
          [out] {
            return testkit::read_text(out) == "ready" && testkit::read_text(fs::path(out.string() + ".focus")) == "in";
          },
          [out](platform::KeySynth&, testkit::Child&, const std::string& typed) {
            std::string got;
            eventually([&] { return (got = testkit::read_text(out)) == typed; }, 30);
            return got;
          }};
}

// Starts the target and waits until it has the focus and takes keys.
std::unique_ptr<testkit::Child> start(Desk& desk, const Target& t) {
  auto child = std::make_unique<testkit::Child>(t.argv, desk.env(), desk.place(t.name));
  const bool up = eventually([&] { return desk.in_front(t.window_class) && t.ready(); }, 30);
  EXPECT_TRUE(up) << child->err();
  return up ? std::move(child) : nullptr;
}

TEST(X11Typing, AProgramThatReadsItsKeysLateGetsEveryCharacterAndTheKeyboardStaysAsItWas) {
  Desk desk;
  if (!desk.missing.empty()) GTEST_SKIP() << desk.missing;
  const KeyRows before = key_rows(desk.d);
  // Capitals and the colon are on Shift; the accented letters and the euro on no key.
  const std::string first = "And so, my fellow Americans: \u00c9\u00c0 \u00f1 \u20ac";
  // A second text while the first is still unread needs keys of its own.
  const std::string second = " \u00df \u00f8 \u00e9";
  for (const Target& t : {xterm(desk), editor(desk)}) {
    SCOPED_TRACE(t.name);
    auto keys = platform::make_xtest_keys();
    auto child = start(desk, t);
    ASSERT_TRUE(child);
    // The program reads nothing until both texts are sent.
    child->send(SIGSTOP);
    const auto typed_first = keys->type_text(first);
    const auto typed_second = keys->type_text(second);
    child->send(SIGCONT);
    ASSERT_TRUE(typed_first) << typed_first.error();
    ASSERT_TRUE(typed_second) << typed_second.error();
    EXPECT_EQ(t.read_back(*keys, *child, first + second), first + second);
    EXPECT_FALSE(any_key_down(desk.d));
    // The keyboard's own keys are untouched while the lent ones hold their characters,
    // and once the typing ends the lent keys are empty again.
    EXPECT_EQ(changed_own_keys(before, key_rows(desk.d)), std::vector<int>{});
    keys.reset();
    EXPECT_EQ(key_rows(desk.d), before);
    child->send(SIGTERM);
    child->wait(30);
  }
}

// When the empty keys run out, a text that needs more of them than there are is refused
// before any key is sent, and a later text takes back the keys lent longest ago that it
// does not need itself.
TEST(X11Typing, EmptyKeysAreLentOldestFirstAndATextThatNeedsMoreIsNotBegun) {
  Desk desk;
  if (!desk.missing.empty()) GTEST_SKIP() << desk.missing;
  const KeyRows before = key_rows(desk.d);
  const int spare = static_cast<int>(empty_keys(before));
  ASSERT_GT(spare, 4);
  const Target t = editor(desk);
  auto child = start(desk, t);
  ASSERT_TRUE(child);
  auto keys = platform::make_xtest_keys();

  const auto too_many = keys->type_text("x" + cjk(U'\u4e00', spare + 1));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), "the text has " + std::to_string(spare + 1) +
                                  " different characters the keyboard has no key for, and only " +
                                  std::to_string(spare) + " keys are free to type them");
  EXPECT_EQ(key_rows(desk.d), before);

  // Every empty key lent at once; then the first two of those characters again with two
  // new ones, which take the keys of two characters this text does not have.
  std::string text = cjk(U'\u4e00', spare);
  ASSERT_TRUE(keys->type_text(text));
  ASSERT_EQ(t.read_back(*keys, *child, text), text);
  const std::string again = cjk(U'\u4e00', 2) + cjk(U'\u5000', 2) + cjk(U'\u4e00', 1);
  ASSERT_TRUE(keys->type_text(again));
  text += again;
  EXPECT_EQ(t.read_back(*keys, *child, text), text);
  EXPECT_EQ(changed_own_keys(before, key_rows(desk.d)), std::vector<int>{});
  keys.reset();
  EXPECT_EQ(key_rows(desk.d), before);
}

}  // namespace
