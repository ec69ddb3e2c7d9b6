#include "platform/settings_panel.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <glib.h>

#include "base/logging.h"
#include "base/run_program.h"
#include "base/text.h"
#include "platform/session.h"

namespace platform::settings_panel {
namespace {

constexpr std::string_view kTarget = "murmel::platform::settings_panel";

// The panel of each pane in GNOME's Settings and KDE's System Settings; empty: none.
std::string_view gnome_panel(Pane p) {
  switch (p) {
    case Pane::Accessibility: return "universal-access";
    case Pane::Microphone:
    case Pane::SystemAudio: return "sound";
    case Pane::InputMonitoring: return "";
  }
  return "";
}

std::string_view kde_module(Pane p) {
  switch (p) {
    case Pane::Accessibility: return "kcm_access";
    case Pane::Microphone:
    case Pane::SystemAudio: return "kcm_pulseaudio";
    case Pane::InputMonitoring: return "";
  }
  return "";
}

}  // namespace

Pane pane_from_word(std::string_view w) {
  if (w == "Microphone") return Pane::Microphone;
  if (w == "SystemAudio" || w == "AudioCapture") return Pane::SystemAudio;
  if (w == "InputMonitoring" || w == "ListenEvent") return Pane::InputMonitoring;
  return Pane::Accessibility;
}

std::optional<std::vector<std::string>> command_for(Pane pane, std::string_view desktop, const Which& which) {
  struct Candidate {
    std::string_view desktop;
    std::vector<std::string_view> programs;
    std::string_view panel;
  };
  std::vector<Candidate> order = {{"gnome", {"gnome-control-center"}, gnome_panel(pane)},
                                  {"kde", {"systemsettings", "systemsettings5"}, kde_module(pane)}};
  // The running desktop's own program first: a KDE session with GNOME's Settings also
  // installed opens KDE's.
  const std::string running = base::text::ascii_lower(desktop);
  std::ranges::stable_partition(order, [&](const Candidate& c) { return running.find(c.desktop) != std::string::npos; });
  for (const auto& c : order) {
    if (c.panel.empty()) continue;
    for (auto program : c.programs)
      if (auto at = which ? which(program) : std::nullopt) return std::vector<std::string>{at->string(), std::string(c.panel)};
  }
  return std::nullopt;
}

std::string manual_steps(Pane pane, std::string_view p) {
  switch (pane) {
    case Pane::Accessibility:
      return fmt::format(
          "Turn on assistive technologies in your desktop's Accessibility settings (the accessibility bus, Debian "
          "package at-spi2-core, must be running), then restart {}.",
          p);
    case Pane::Microphone:
      return fmt::format(
          "Check that the sound server is running and a microphone is chosen as the input in your desktop's Sound "
          "settings (or in pavucontrol), then try {} again.",
          p);
    case Pane::SystemAudio:
      return fmt::format(
          "{} records system audio from the sound server's monitor of your default output: check that output in your "
          "desktop's Sound settings (or in pavucontrol).",
          p);
    case Pane::InputMonitoring:
      return platform::keys_steps(platform::session_words(), p);
  }
  return {};
}

std::expected<void, std::string> open(Pane pane, std::string_view product) {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  auto cmd = command_for(pane, desktop ? desktop : "", base::run_program::find_on_path);
  if (!cmd) return std::unexpected(manual_steps(pane, product));
  std::vector<char*> argv;
  for (auto& a : *cmd) argv.push_back(a.data());
  argv.push_back(nullptr);
  GError* error = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib reaps the panel's process itself.
  const gboolean ok = g_spawn_async(nullptr, argv.data(), nullptr,
                                    static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                                    nullptr, nullptr, nullptr, &error);
  if (!ok) {
    base::logging::warn(kTarget, "could not start {} {}: {}", (*cmd)[0], (*cmd)[1],
                        error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return std::unexpected(manual_steps(pane, product));
  }
  base::logging::info(kTarget, "opened the desktop's settings: {} {}", (*cmd)[0], (*cmd)[1]);
  return {};
}

}  // namespace platform::settings_panel
