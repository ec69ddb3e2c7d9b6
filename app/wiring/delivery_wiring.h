#pragma once
// Text delivery as start-up wires it: the desktop record of the clipboard, keys,
// active window, focused field and Scratchpad panel; the notes and Scratchpad
// commands; the Scratchpad window's hook; and the take's delivery seam.
#include <memory>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "delivery/live_insert.h"
#include "dictation/take_seams.h"
#include "platform/gtk_shell.h"
#include "platform/privacy_probes.h"
#include "platform/session_desktop.h"
#include "storage/db.h"
#include "storage/history_commands.h"

namespace app::delivery_wiring {

// The desktop record. Without windows (no display) there is no clipboard, panel or
// keyboard: every insert then ends on the copy card or in a clipboard error.
std::shared_ptr<delivery::paste::Desktop> make_desktop(platform::WindowShell& shell, platform::GtkShell* windows,
                                                       std::shared_ptr<platform::PrivacyProbes> probes);
// The same over the session's mechanisms: its keys (none: the copy card), the application
// in front, and its probes.
std::shared_ptr<delivery::paste::Desktop> make_desktop(platform::WindowShell& shell, platform::GtkShell* windows,
                                                       const platform::SessionDesktop& session);

// The notes and Scratchpad commands, and copy_entry / paste_entry of the history.
void add_handlers(dispatcher::Handlers& handlers, std::shared_ptr<storage::db::Database> db,
                  std::shared_ptr<delivery::paste::Desktop> desktop);

// The Scratchpad window's events: a close hides it, losing the focus clears the
// focused note. Main thread.
void attach_scratchpad_hook(platform::GtkShell& windows);

// The stop edge's reader of the application dictated into and its focused field, over
// the desktop record (which the probe keeps alive); uninstalled at quit so that a late
// stop edge reads nothing rather than a desktop being torn down.
void install_focus_probe(std::shared_ptr<delivery::paste::Desktop> desktop);
void uninstall_focus_probe();

// Fills the take's delivery seam from the desktop record.
void fill_seam(dictation::take::DeliverySeam& seam, std::shared_ptr<delivery::paste::Desktop> desktop);

// The history commands' clipboard and paste, through the same routing (paste into
// whatever is in front).
std::shared_ptr<storage::history::TextDelivery> history_delivery(std::shared_ptr<delivery::paste::Desktop> desktop);

}  // namespace app::delivery_wiring
