#pragma once
// Hand-offs to the user's desktop: a new mail in the user's mail client, a file shown
// in the file manager, a folder opened, a text put on the clipboard. The program never
// sends anything itself; these only give the user a window or a clipboard to act on.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/pasteboard.h"

namespace platform {

struct MailDraft {
  std::string to;  // one address
  std::string subject;
  std::string body;
  std::optional<std::filesystem::path> attachment;
};

class Handoff {
 public:
  virtual ~Handoff() = default;
  // With `probe` set: whether the mail client can take `draft` now, opening nothing.
  // Otherwise opens a new message with the draft filled in and answers whether one was
  // opened. Never shows anything when it answers false. May block a few seconds while
  // the mail client starts: call it off the main thread.
  virtual bool compose_email(const MailDraft& draft, bool probe) = 0;
  // Shows `path` selected in the file manager (or opens its folder when no file manager
  // can select it). Does not wait for the window; fails only when nothing could be started.
  virtual std::expected<void, std::string> reveal(const std::filesystem::path& path) = 0;
  // Opens a folder in the file manager; does not wait for the window.
  virtual std::expected<void, std::string> open_folder(const std::filesystem::path& dir) = 0;
  // Puts `text` on the clipboard. Main thread only.
  virtual std::expected<void, std::string> copy_text(std::string_view text) = 0;
};

struct LinuxHandoffOptions {
  // D-Bus address for the file manager's ShowItems; empty: the session bus.
  std::string bus_address;
  // How long compose waits for the mail tool to finish before it counts the message as
  // open (a mail client started by the tool keeps it running).
  std::chrono::milliseconds compose_wait{std::chrono::seconds(3)};
  // How long a ShowItems call may take.
  std::chrono::milliseconds bus_timeout{std::chrono::seconds(2)};
  // The clipboard copy_text writes to; none: the GTK clipboard.
  std::shared_ptr<Pasteboard> clipboard;
};

// The freedesktop tools found on PATH: `xdg-email` for compose (available when the
// mailto handler `xdg-mime` names is a client that takes attachments), the
// FileManager1 ShowItems call for reveal (else `xdg-open` of the folder), `xdg-open`
// for folders, the GTK clipboard.
std::shared_ptr<Handoff> make_linux_handoff(LinuxHandoffOptions options = {});

}  // namespace platform
