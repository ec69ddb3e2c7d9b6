// How long a take's text takes to land whole in a focused GTK editor on a wlroots
// compositor (headless sway), from the moment the program starts to deliver it until the
// editor holds all of it: typed as keys through the virtual keyboard (the road where the
// compositor offers no data control), and pasted (the text promised on the clipboard
// through data control, Ctrl+V through the virtual keyboard, the editor reading it).
// The texts are an 11 s take's (one sentence) and a 60 s take's (eight of them).
//
// One sitting on the shared 15-core machine beside other work (mean ms, 5 runs each):
//                      typed   pasted
//   11 s take (109 B)   51.7     32.2
//   60 s take (872 B)    855     31.9   (27 times faster; the paste does not grow with the text)
#include <signal.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/wayland_clipboard.h"
#include "platform/wayland_keyboard.h"
#include "tests/testkit/headless_sway.h"
#include "tests/testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSentence =
    "And so, my fellow Americans, ask not what your country can do for you, ask what you can do for your country. ";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Headless sway with the editor focused, the bench's own clients on its display.
struct Desk {
  testkit::TempDir base;
  fs::path home = base / "home";  // the desktop user's: the editor writes beside its file
  fs::path typed = home / "editor.txt";
  testkit::HeadlessSway sway{base.path()};
  std::unique_ptr<testkit::Child> editor;
  std::string trouble;

  Desk() {
    fs::create_directories(home);
    fs::permissions(home, fs::perms::owner_all);
    std::ofstream(typed) << "";
    for (const auto& p : {home, typed}) testkit::give_to_desktop_user(p);
    if (sway.socket.empty()) {
      trouble = "sway did not start: " + sway.child->err();
      return;
    }
    editor = std::make_unique<testkit::Child>(testkit::as_desktop_user({TEXT_VIEW_FIXTURE, typed.string()}),
                                              sway.env(home), base.path());
    if (!testkit::eventually([&] { return read_file(typed) == "ready"; }, 20)) {
      trouble = "the editor did not start: " + editor->err();
      return;
    }
    ::setenv("WAYLAND_DISPLAY", sway.socket.c_str(), 1);
  }
  ~Desk() {
    if (editor) {
      editor->send(SIGTERM);
      editor->wait(10);
    }
    ::unsetenv("WAYLAND_DISPLAY");
  }
  // The editor has the keyboard focus (once a keyboard gives the seat one).
  bool focused() const {
    return testkit::eventually([&] { return read_file(home / "editor.txt.focus") == "in"; }, 10);
  }
};

std::string take_text(int sentences) {
  std::string out;
  for (int i = 0; i < sentences; ++i) out += kSentence;
  return out;
}

// Delivers the text by one road, and times it until the editor holds everything so far.
void Deliver(benchmark::State& state, bool paste) {
  const std::string text = take_text(static_cast<int>(state.range(0)));
  Desk desk;
  if (!desk.trouble.empty()) {
    state.SkipWithError(desk.trouble.c_str());
    return;
  }
  auto keys = platform::make_virtual_keyboard_keys(!paste);
  std::shared_ptr<platform::Pasteboard> board;
  if (paste) {
    auto b = platform::make_data_control_pasteboard();
    if (!b) {
      state.SkipWithError(b.error().c_str());
      return;
    }
    board = *b;
  }
  if (!desk.focused()) {
    state.SkipWithError("the editor never had the keyboard focus");
    return;
  }
  std::string want;  // the editor starts from its "ready" once the first text is in
  for (auto _ : state) {
    want += text;
    const auto start = Clock::now();
    if (paste) {
      board->publish_lazy(text, {}, {});
      (void)keys->post_paste(false);
    } else {
      (void)keys->type_text(text);
    }
    const bool whole = testkit::eventually(
        [&] {
          const auto now = read_file(desk.typed);
          return now.size() >= want.size() && now.ends_with(want);
        },
        30);
    const auto took = Clock::now() - start;
    if (!whole) {
      state.SkipWithError("the editor never held the whole text");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
  state.counters["chars"] = static_cast<double>(text.size());
}

BENCHMARK_CAPTURE(Deliver, typed, false)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(Deliver, pasted, true)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
