#pragma once
// The Scratchpad: a notes window floating over whatever the user works in. The native
// side turns it into a panel the first time it opens, opens and hides it, remembers
// which note's editor has the keyboard focus, and puts a take aimed at that note into
// the page instead of into the frontmost application.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/gtk_shell.h"
#include "platform/panel.h"

namespace delivery::scratchpad {

inline constexpr std::string_view kTarget = "scratchpad";
inline constexpr std::string_view kLabel = "scratchpad";

// Stores the note id when `focused` and the id is not empty; otherwise no note.
void set_focused_note(bool focused, const std::optional<std::string>& note_id);
// The note whose editor has the keyboard focus.
std::optional<std::string> dictation_note();

// Any thread: checks the window exists, queues `open_on_main` and returns at once; a
// failure there is only logged.
std::expected<void, std::string> open(const std::shared_ptr<platform::PanelWindows>& panels);
// Main thread: converts on first use, shows the panel in front, gives it the keyboard,
// and tells its page "scratchpad-shown".
std::expected<void, std::string> open_on_main(platform::PanelWindows& panels);
// Any thread: clears the focused note and hides the window. Never fails.
void hide(platform::PanelWindows& panels);
// Any thread: "scratchpad-dictation" {noteId, text} to every page while the window is
// shown.
std::expected<void, std::string> deliver(platform::PanelWindows& panels, std::string_view note_id,
                                         std::string_view text);
// The window's events: a close hides it, losing the focus clears the focused note.
void on_window_event(platform::PanelWindows& panels, platform::WindowEvent e);

}  // namespace delivery::scratchpad
