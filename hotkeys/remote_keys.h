#pragma once
// Keys the desktop's own bindings pass to the running program. Where no shortcut
// service lets the program see a key (sway and the other wlroots compositors, GNOME
// before 48), the user binds the key in the compositor to a command such as
// `murmel --ptt press`; that command starts, hands its action to the running instance
// over the single-instance socket and exits. It never starts the application itself:
// with no instance running it says so and fails.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace hotkeys::remote_keys {

enum class Action : std::uint8_t {
  PttPress,
  PttRelease,
  Toggle,      // starts or stops a take, as the dictate chord does
  HandsFree,   // the hands-free toggle chord
  Cancel,      // the cancel chord
  Meeting,     // the meeting chord
  PasteLast,   // paste the last transcript
  UndoAiEdit,  // paste the last transcript without its AI edit
  CopyLast,    // copy the last transcript
  Scratchpad,  // open the Scratchpad
};

// The command-line form of each action, in the order the Shortcut tab lists them.
struct Command {
  Action action;
  std::string_view args;  // "--ptt press"
  std::string_view what;  // "Push-to-talk key down"
};
const std::vector<Command>& commands();
std::string_view args_of(Action action);

struct Usage {
  std::string message;
};
// The action the arguments (without the program path) ask for: none when they name no
// key action, a usage sentence when they name one wrongly ("--ptt" without press or
// release, two actions, anything else beside it).
std::variant<std::monostate, Action, Usage> parse(const std::vector<std::string>& args);

// What reaches the running instance: the action, when the key moved on the steady
// clock every process of the machine shares, and how long ago that was on arrival.
struct Received {
  Action action;
  std::uint64_t stamp_ms = 0;
  std::uint64_t age_ms = 0;
};
// A hand-off message's arguments (program path first) read as a key action; none for
// an ordinary second launch.
std::optional<Received> received(const std::vector<std::string>& args, std::uint64_t now_ms);

// Milliseconds of the steady clock (CLOCK_MONOTONIC), comparable between processes.
std::uint64_t steady_ms();
// How long ago this process started (to the kernel's clock tick), 0 when unknown.
std::uint64_t process_age_ms();

// The hand-off message that carries `action`, pressed at `stamp_ms`, to the running
// instance: what `received` reads back.
std::vector<std::string> handoff_message(Action action, std::uint64_t stamp_ms);

// The running instance's end: keys that arrive before the keyboard paths are wired are
// dropped (and logged); afterwards they go to the handler.
class Target {
 public:
  using Handler = std::function<void(const Received&)>;
  void set(Handler handler);
  void deliver(const Received& key);

 private:
  std::mutex mu_;
  Handler handler_;
};

// The lines a user pastes into the compositor's configuration for the push-to-talk key
// `keysym` (e.g. "Control_R") held through `program`: the sway (and other wlroots
// compositors') config lines, and the GNOME custom-shortcut commands.
std::vector<std::string> sway_lines(std::string_view program, std::string_view keysym);
// `program` as one word of a shell command line (quoted when it needs it).
std::string command_word(std::string_view program);

}  // namespace hotkeys::remote_keys
