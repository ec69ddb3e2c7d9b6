#pragma once
// Keys into the focused native Wayland window through the compositor's virtual keyboard
// (zwp_virtual_keyboard_manager_v1, offered by the wlroots compositors). The keyboard
// uploads a keymap of its own, so any character can be typed as a key: one keycode per
// distinct character of the text, its key symbol taken from the character.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pasteboard.h"

namespace platform {

// One keymap upload and the keys to press and release under it, in order. Keys are
// evdev codes (the keymap's keycodes less 8), the first being 1.
struct TypingKeymap {
  std::string xkb;  // the keymap in the xkb text format, as the compositor compiles it
  std::vector<std::uint32_t> keys;
};

// The key symbols that type `utf8`, one per character: a newline is Return, a tab is
// Tab, a carriage return is dropped; an invalid UTF-8 sequence or a control character is
// an error that names it. X11 and Wayland keyboards alike type from these.
std::expected<std::vector<std::uint32_t>, std::string> typing_keysyms(std::string_view utf8);

// The keymaps that type `utf8`: a new one after every `max_keys` distinct characters
// (clients that keep X11's limits know keycodes up to 255 only). A newline is Return, a
// tab is Tab, a carriage return is dropped; an invalid UTF-8 sequence or a control
// character is an error that names it.
std::expected<std::vector<TypingKeymap>, std::string> typing_keymaps(std::string_view utf8,
                                                                     std::size_t max_keys = 200);

// Whether the compositor of WAYLAND_DISPLAY offers the virtual-keyboard manager; false
// when there is no compositor to ask.
bool wayland_offers_virtual_keyboard();

// The paste seam over the virtual keyboard: the paste chord and Backspace are keys with a
// keymap of their own; with `types_text` the text itself is typed as keys (where the
// program cannot own the clipboard). It connects to the compositor of WAYLAND_DISPLAY
// when made and keeps its keyboard there until it is let go (a new one after the
// compositor hangs up); errors name what failed.
std::shared_ptr<KeySynth> make_virtual_keyboard_keys(bool types_text = true);

}  // namespace platform
