#pragma once
// The seat's clipboard on a wlroots compositor, through its data-control protocol
// (zwlr_data_control_manager_v1). A Wayland client without the keyboard focus cannot
// own the clipboard through wl_data_device; over data control it can, so the paste
// transaction works there as it does on X11: the text is promised on the clipboard, the
// virtual keyboard sends the paste chord, and the focused application's read of the
// text is the receipt. The whole text lands in one paste, whatever its length.
#include <expected>
#include <memory>
#include <string>

#include "platform/pasteboard.h"

namespace platform {

// Whether the compositor of WAYLAND_DISPLAY offers data control; false when there is no
// compositor to ask.
bool wayland_offers_data_control();

// The clipboard of the compositor of WAYLAND_DISPLAY's first seat. It keeps a connection
// of its own with a thread that answers other clients' reads while the program runs (a
// new connection after the compositor hangs up); an error names what the compositor
// lacks. Reads of another client's text wait at most a second and take at most 16 MiB.
std::expected<std::shared_ptr<Pasteboard>, std::string> make_data_control_pasteboard();

}  // namespace platform
