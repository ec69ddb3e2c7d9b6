#pragma once
// System-wide chords: a set of modifiers plus one key, named by its W3C KeyboardEvent
// `code`, registered so that their presses and releases reach this process whichever
// application has the focus. One handler sees every registered chord's edges.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct KeyChord {
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool super = false;  // the "command" modifier
  std::string code;    // "KeyV", "Space", "F13"
  bool operator==(const KeyChord&) const = default;
};

enum class ChordState { Pressed, Released };

// What a facility says when another program already holds a chord.
inline constexpr std::string_view kChordTakenText = "another app or the desktop already uses it (the X server refused the key grab)";

// What the desktop said of a registered chord, where the desktop binds it (the portal's
// GlobalShortcuts): bound, left out, or not said yet. NotAsked where the registration
// itself is the binding (X11 key grabs).
enum class DesktopBinding { NotAsked, Waiting, Bound, NotBound };

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  virtual std::expected<void, std::string> register_chord(const KeyChord& chord) = 0;
  virtual std::expected<void, std::string> unregister_chord(const KeyChord& chord) = 0;
  virtual bool is_registered(const KeyChord& chord) = 0;
  // Takes the chord exclusively for an instant and gives it back: none when it is free
  // (or has no key on this keyboard, so cannot be tried), else why not.
  virtual std::optional<std::string> probe(const KeyChord& chord) = 0;
  // The one handler of chord edges. Auto-repeated presses of a held chord are dropped.
  virtual void set_handler(std::function<void(const KeyChord&, ChordState)> handler) = 0;
  // What the desktop said of a registered chord, and of the push-to-talk key where the
  // same desktop binds it.
  virtual DesktopBinding desktop_binding(const KeyChord&) { return DesktopBinding::NotAsked; }
  virtual DesktopBinding push_to_talk_binding() { return DesktopBinding::NotAsked; }
  // The key the desktop shows for the push-to-talk shortcut ("F8") where it bound one
  // (the person may have chosen another than Murmel's in the desktop's settings); empty
  // otherwise.
  virtual std::string push_to_talk_trigger() { return {}; }
};

// The X keysym (equal to GTK's key value) of a W3C key code such as "KeyK", "Digit1",
// "F5" or "Space"; 0 for a code this mapping does not know.
unsigned long keysym_of_code(std::string_view code);

// Key grabs on the root window of $DISPLAY, on a connection of its own served by a
// thread of its own; each edge is handed to the handler through `post` (the main
// thread's queue). Null when the display cannot be opened.
std::shared_ptr<GlobalShortcuts> make_x11_global_shortcuts(std::function<void(std::function<void()>)> post);

}  // namespace platform
