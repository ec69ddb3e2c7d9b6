#include "delivery/scratchpad.h"

#include <mutex>

#include <fmt/format.h>

#include "base/logging.h"

namespace delivery::scratchpad {

namespace {

std::mutex g_mu;
std::optional<std::string> g_focused_note;  // never an empty id

}  // namespace

void set_focused_note(bool focused, const std::optional<std::string>& note_id) {
  std::optional<std::string> next;
  if (focused && note_id && !note_id->empty()) next = note_id;
  std::lock_guard lk(g_mu);
  g_focused_note = std::move(next);
}

std::optional<std::string> dictation_note() {
  std::lock_guard lk(g_mu);
  return g_focused_note;
}

std::expected<void, std::string> open(const std::shared_ptr<platform::PanelWindows>& panels) {
  if (!panels || !panels->defined(kLabel))
    return std::unexpected(std::string("The Scratchpad window is missing from the application configuration."));
  auto posted = panels->post_main([panels] {
    if (auto r = open_on_main(*panels); !r) base::logging::warn(kTarget, "scratchpad open: {}", r.error());
  });
  if (!posted) return std::unexpected(fmt::format("main-thread dispatch: {}", posted.error()));
  return {};
}

std::expected<void, std::string> open_on_main(platform::PanelWindows& panels) {
  if (!panels.is_panel(kLabel)) {
    if (!panels.defined(kLabel)) return std::unexpected(std::string("scratchpad webview missing"));
    if (auto r = panels.convert_to_panel(kLabel); !r) return std::unexpected(r.error());
  }
  // Only showing and the keyboard focus: nothing here activates the application, so
  // the application the user works in stays the frontmost one.
  if (!panels.is_panel(kLabel) || !panels.order_front(kLabel))
    return std::unexpected(std::string("scratchpad panel missing"));
  if (!panels.make_key(kLabel)) return std::unexpected(std::string("scratchpad panel missing"));
  (void)panels.emit_to(kLabel, "scratchpad-shown", nullptr);
  return {};
}

void hide(platform::PanelWindows& panels) {
  set_focused_note(false, std::nullopt);
  if (!panels.defined(kLabel)) return;
  (void)panels.hide(kLabel);
}

std::expected<void, std::string> deliver(platform::PanelWindows& panels, std::string_view note_id,
                                         std::string_view text) {
  if (!panels.defined(kLabel)) return std::unexpected(std::string("the Scratchpad window does not exist"));
  if (panels.is_visible(kLabel) != true)
    return std::unexpected(std::string("the Scratchpad was closed before the take finished"));
  nlohmann::ordered_json payload;
  payload["noteId"] = std::string(note_id);
  payload["text"] = std::string(text);
  if (auto r = panels.emit_all("scratchpad-dictation", nlohmann::json::parse(payload.dump())); !r)
    return std::unexpected(fmt::format("emit {}: {}", "scratchpad-dictation", r.error()));
  return {};
}

void on_window_event(platform::PanelWindows& panels, platform::WindowEvent e) {
  switch (e) {
    case platform::WindowEvent::CloseRequested: hide(panels); break;
    case platform::WindowEvent::FocusLost: set_focused_note(false, std::nullopt); break;
    case platform::WindowEvent::FocusGained: break;
  }
}

}  // namespace delivery::scratchpad
