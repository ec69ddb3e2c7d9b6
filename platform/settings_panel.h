#pragma once
// Opening the desktop's own settings panel for a permission: GNOME's Settings
// (`gnome-control-center <panel>`) or KDE's System Settings (`systemsettings <module>`),
// whichever is installed (the running desktop's first). Where neither is, or the
// permission has no panel (key events come from the X server, which no panel switches),
// the caller shows what to do instead.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::settings_panel {

// The permission a panel is asked for: "Accessibility", "Microphone", "SystemAudio"
// (also "AudioCapture"), "InputMonitoring" (also "ListenEvent"); empty means
// Accessibility.
enum class Pane { Accessibility, Microphone, SystemAudio, InputMonitoring };
Pane pane_from_word(std::string_view word);

// Where a program is installed, by name; none when it is not.
using Which = std::function<std::optional<std::filesystem::path>(std::string_view)>;

// The command that opens the pane's panel, when a desktop's settings program is
// installed and has one. `desktop` is $XDG_CURRENT_DESKTOP ("GNOME", "KDE",
// "ubuntu:GNOME"): its program is tried first.
std::optional<std::vector<std::string>> command_for(Pane pane, std::string_view desktop, const Which& which);

// What to do by hand, for when no panel can be opened: one or two sentences that name
// the desktop's place or the Linux step, never a program's failure.
std::string manual_steps(Pane pane, std::string_view product);

// Opens the pane's panel (a detached process). The error is the manual steps.
std::expected<void, std::string> open(Pane pane, std::string_view product);

}  // namespace platform::settings_panel
